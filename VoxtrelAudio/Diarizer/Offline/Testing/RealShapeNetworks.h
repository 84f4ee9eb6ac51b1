#pragma once
// Networks with the shapes and sizes of the published offline models and random fp16 weights,
// for speed and memory measurements (their outputs mean nothing):
//  - Segmentation: a SincNet-like front end (80 filters of 251 taps at stride 10, then two
//    convolutions of 60 channels, each with max pooling, instance norm and leaky ReLU) over a
//    10 s window, 4 bidirectional LSTM layers of 128, 2 linear layers of 128 and a 7-class
//    log-softmax over 589 frames; batches of 1 to 32 windows.
//  - FBank: 80 log-mel bands of 25 ms frames every 10 ms (998 frames), the spectrum taken as a
//    convolution with 257 cosine and 257 sine kernels.
//  - Embedding: a ResNet34 (3, 4, 6, 3 basic blocks of 32, 64, 128, 256 channels) over the mean-
//    normalised filterbank, the 589 weights interpolated to its 125 frames, weighted mean and
//    standard-deviation pooling and a 5120 → 256 projection.
//  - PldaRho: centring, a 256 → 128 projection, length normalisation and a 128 × 128 transform.

#include <filesystem>

namespace voxtrel::testing {

// The four compiled models and a PLDA parameter file into `repositoryFolder`, named as in the
// diarizer repository.
void writeRealShapeRepository(const std::filesystem::path& repositoryFolder);

// Floating-point operations of one prediction of each network (multiply and add counted apart).
double realShapeSegmentationFlops();  // one window
double realShapeFbankFlops();
double realShapeEmbeddingFlops();

}  // namespace voxtrel::testing
