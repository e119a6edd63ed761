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
  vorlan::testing::TinyModelShape shape;
  if (argc >= 5) {
    shape.arch = std::string(argv[2]) == "bert" ? vorlan::testing::TinyModelShape::Arch::Bert
                                               : vorlan::testing::TinyModelShape::Arch::XlmRoberta;
    shape.pooling = std::string(argv[3]) == "mean" ? vorlan::testing::TinyModelShape::Pooling::Mean
                                                  : vorlan::testing::TinyModelShape::Pooling::Cls;
    shape.dtype = argv[4];
  }
  if (argc == 10) {
    shape.hidden = std::stoul(argv[5]);
    shape.layers = std::stoul(argv[6]);
    shape.heads = std::stoul(argv[7]);
    shape.intermediate = std::stoul(argv[8]);
    shape.max_positions = std::stoul(argv[9]);
  }
  try {
    vorlan::testing::write_tiny_model(argv[1], shape);
  } catch (const std::exception& e) {
    std::cerr << "write_tiny_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
