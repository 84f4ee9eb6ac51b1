// The one source of the target whose precompiled GoogleTest header every test executable reuses.
