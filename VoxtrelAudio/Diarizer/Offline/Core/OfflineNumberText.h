#pragma once
// Number texts of the offline pipeline's messages and log lines.

#include <string>
#include <vector>

namespace voxtrel {

// The shortest decimal text that reads back to the same value ("0.6", "2", "nan", "inf").
std::string shortestText(double value);
std::string shortestText(float value);
// printf-style fixed notation with `decimals` digits after the point ("1.25" for 2 decimals).
std::string fixedText(double value, int decimals);
// How often each value occurs, values ascending: "[0: 5, 1: 3]".
std::string histogramText(const std::vector<int>& values);

}  // namespace voxtrel
