// The translation unit that carries the test programs' precompiled header
// (see zvrk_add_test): GoogleTest, GoogleMock and the standard headers most
// tests include, parsed once per build instead of once per test source.
