// The process name is fixed once per process; every test sees the same one,
// whatever order the tests run in.
#include <stdlib.h>

namespace test_env {

namespace {
const int process_name_set = setenv("ZUNA_PROCESS_NAME", "com.example.game", 1);
}

} // namespace test_env
