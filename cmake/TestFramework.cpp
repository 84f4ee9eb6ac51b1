// The one source of the target whose precompiled GoogleTest and GoogleMock headers every test
// executable reuses.
