// Placeholder translation unit for a folder library whose code has not been written yet.
