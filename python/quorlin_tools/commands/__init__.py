"""The subcommands of ``quorlin``, one module each.

Each module defines ``add_parser(commands)``, which adds its subparser and
sets ``handler`` (a function of the parsed arguments returning the exit
status). Importing a command module costs its argparse definitions only:
everything heavier is imported inside the handler.
"""
