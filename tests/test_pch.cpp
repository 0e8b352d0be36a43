// The program that makes the test programs' shared precompiled header
// (QXP_TEST_PCH, tests/CMakeLists.txt); it is never run.
int main() { return 0; }
