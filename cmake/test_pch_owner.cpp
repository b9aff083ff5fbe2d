// The program that compiles the test programs' shared precompiled header
// (see nembra_use_test_pch); it does nothing itself.
int main() { return 0; }
