// Anchor of the shared test helpers library; each helper lives in a file of its own.
