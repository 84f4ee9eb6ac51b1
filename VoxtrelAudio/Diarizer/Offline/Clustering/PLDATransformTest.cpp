/*
 * Drives PLDATransform through a fake model function that records each batch size and can fail the
 * warm-up or later calls, omit or shorten rho, or run a hook after each real batch. The tests
 * check batch sizes and row order, that empty input calls nothing, the error texts, cancellation
 * between batches and the cosine score. The fake treats its own first call as the warm-up, which
 * relies on transform warming up before any batch.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {
namespace {

// Fake network: rho[r][j] = embedding[r][j] + j, so each output row shows which input it saw.
struct FakeModel {
  // The batch argument of every call, warm-up included.
  std::vector<int> batches;
  bool failWarmup = false;
  bool failBatches = false;
  bool omitRho = false;
  bool shortRho = false;
  std::function<void()> afterBatch;

  PldaRhoModel function() {
    return [this](const std::vector<float>& input, int batch) -> std::optional<std::vector<float>> {
      batches.push_back(batch);
      EXPECT_EQ(static_cast<std::size_t>(batch) * 256, input.size());
      // Only the first call of a FakeModel counts as warm-up; a later transform's warm-up is
      // treated like a batch.
      const bool warmup = batches.size() == 1;
      if ((warmup && failWarmup) || (!warmup && failBatches)) {
        throw std::runtime_error("predict failed");
      }
      if (omitRho) {
        return std::nullopt;
      }
      std::vector<float> rho;
      for (int r = 0; r < batch; ++r) {
        for (int j = 0; j < 128; ++j) {
          // Output row r is the first 128 values of input row r plus j; with input row i filled
          // with i, rho[i][0] = i and rho[i][127] = i + 127.
          rho.push_back(input[static_cast<std::size_t>(r) * 256 + static_cast<std::size_t>(j)] +
                        static_cast<float>(j));
        }
      }
      if (shortRho) {
        // One value short: for 2 rows this gives 255 instead of 256.
        rho.pop_back();
      }
      // The hook runs only after real batches, so cancellation can be requested between batches.
      if (!warmup && afterBatch) {
        afterBatch();
      }
      return rho;
    };
  }
};

std::vector<std::vector<float>> embeddings(std::size_t count) {
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // Row i is filled with the value i, so each output row shows which input it came from.
    rows.emplace_back(256, static_cast<float>(i));
  }
  return rows;
}

// Returns the exception text, or "no error" when the call returns normally.
std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(PLDATransformTest, RunsInOrderedBatchesOfAtMost32AfterAWarmup) {
  FakeModel model;
  PLDATransform plda(model.function(), std::vector<double>(128, 0.5));
  const auto features = plda.transform(embeddings(70));
  // 70 rows: the warm-up of 1, then 32, 32 and the remaining 6.
  EXPECT_EQ((std::vector<int>{1, 32, 32, 6}), model.batches);
  ASSERT_EQ(70u, features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    ASSERT_EQ(128u, features[i].size());
    EXPECT_EQ(static_cast<double>(i), features[i][0]);
    EXPECT_EQ(static_cast<double>(i) + 127.0, features[i][127]);
  }
  EXPECT_EQ(plda.psi(), plda.phiParameters());

  // All inputs are 2, so element 1 is 2 + 1 = 3.
  const auto single = plda.transform(std::vector<float>(256, 2.0f));
  EXPECT_EQ(3.0, single[1]);
}

TEST(PLDATransformTest, EmptyInputCallsNothing) {
  FakeModel model;
  PLDATransform plda(model.function(), {});
  // The explicit type selects the batch overload.
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  EXPECT_TRUE(model.batches.empty());
}

TEST(PLDATransformTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeModel&)> setUp;
    std::function<void(PLDATransform&)> call;
    std::string text;
  };
  const Case cases[] = {
      {"short embedding", [](FakeModel&) {},
       [](PLDATransform& p) {
         auto rows = embeddings(3);
         // Row 1 is one value short, so the batch path fails before any model call and names the
         // length it found.
         rows[1].resize(255);
         p.transform(rows);
       },
       "Invalid configuration: Expected 256-dim embeddings, got 255"},
      {"single embedding", [](FakeModel&) {},
       [](PLDATransform& p) { p.transform(std::vector<float>(300)); },
       "Invalid configuration: Expected 256-dim embedding, got 300"},
      {"no rho", [](FakeModel& m) { m.omitRho = true; },
       [](PLDATransform& p) { p.transform(embeddings(2)); },
       "Processing failed: PldaRho model did not produce rho output"},
      {"short rho", [](FakeModel& m) { m.shortRho = true; },
       [](PLDATransform& p) { p.transform(embeddings(2)); },
       "Processing failed: PldaRho rho output has 255 values, expected 256"},
      {"prediction error passes through", [](FakeModel& m) { m.failBatches = true; },
       [](PLDATransform& p) { p.transform(embeddings(2)); }, "predict failed"},
      {"warm-up error is ignored", [](FakeModel& m) { m.failWarmup = true; },
       [](PLDATransform& p) { p.transform(embeddings(2)); }, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    c.setUp(model);
    // A new fake per case, so each transform's warm-up is that fake's first call.
    PLDATransform plda(model.function(), {});
    EXPECT_EQ(c.text, failureText([&] { c.call(plda); }));
  }
}

TEST(PLDATransformTest, CancellationStopsBetweenBatches) {
  FakeModel model;
  std::stop_source stop;
  // Stop is requested after the first real batch; the check before the next batch throws, and the
  // remaining 8 embeddings are never sent.
  model.afterBatch = [&] { stop.request_stop(); };
  PLDATransform plda(model.function(), {});
  EXPECT_THROW(plda.transform(embeddings(40), stop.get_token()), OfflineCancellationError);
  EXPECT_EQ((std::vector<int>{1, 32}), model.batches);
}

TEST(PLDATransformTest, ScoreIsCosineOfPldaFeatures) {
  std::vector<double> a(128, 0.0);
  std::vector<double> b(128, 0.0);
  a[0] = 1.0;
  b[0] = 1.0;
  b[1] = 1.0;
  // a = (1, 0, …) and b = (1, 1, 0, …) give 1 / (1 × √2).
  EXPECT_NEAR(1.0 / std::sqrt(2.0), PLDATransform::score(a, b), 1e-15);
  EXPECT_EQ(0.0, PLDATransform::score(a, std::vector<double>(128, 0.0)));
  EXPECT_EQ(0.0, PLDATransform::score(a, std::vector<double>(127, 1.0)));
}

}  // namespace
}  // namespace voxtrel
