"""What every room shares: the page frame, chart primitives, text helpers, lazy exports and named hooks; imports nothing of the package."""
