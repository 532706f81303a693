"""Two runs side by side (``core``) and their page (``page``); imports the single run and shared."""
