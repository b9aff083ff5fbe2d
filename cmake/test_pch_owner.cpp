// The program that compiles the test programs' shared precompiled header
// (see nembra_add_test_pch_owners); it does nothing itself.
int main() { return 0; }
