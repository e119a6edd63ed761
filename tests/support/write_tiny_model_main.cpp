// write_tiny_model DIR [xlmr|bert] [cls|mean] [F32|F16|BF16] [hidden layers heads intermediate max_positions]
// Writes a tiny (or, with the sizes given, a larger) random model folder; the
// golden-vector script and the encoder benchmark use it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/tiny_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5 && argc != 10) {
    std::cerr << "usage: write_tiny_model DIR [xlmr|bert cls|mean F32|F16|BF16 "
                 "[hidden layers heads intermediate max_positions]]\n";
    return 2;
  }
  vorlan::testing::TinyModelSpec spec;
  if (argc >= 5) {
    spec.arch = std::string(argv[2]) == "bert" ? vorlan::testing::TinyModelSpec::Arch::Bert
                                               : vorlan::testing::TinyModelSpec::Arch::XlmRoberta;
    spec.pooling = std::string(argv[3]) == "mean" ? vorlan::testing::TinyModelSpec::Pooling::Mean
                                                  : vorlan::testing::TinyModelSpec::Pooling::Cls;
    spec.dtype = argv[4];
  }
  if (argc == 10) {
    spec.hidden = std::stoul(argv[5]);
    spec.layers = std::stoul(argv[6]);
    spec.heads = std::stoul(argv[7]);
    spec.intermediate = std::stoul(argv[8]);
    spec.max_positions = std::stoul(argv[9]);
  }
  try {
    vorlan::testing::write_tiny_model(argv[1], spec);
  } catch (const std::exception& e) {
    std::cerr << "write_tiny_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
