"""Stand-in for the eye-scope host's outside package `eye`."""
