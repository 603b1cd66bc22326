/*
 * Hands tests the engine path that the build defines as TALOMA_FAKE_SING_BOX.
 */
#include "support/fake_sing_box.hpp"

namespace taloma::test {

std::string fake_sing_box_path() { return TALOMA_FAKE_SING_BOX; }

}  // namespace taloma::test
