"""quorlin watch: a page following every save; imports study, compare, run, checks, examples and shared.

The page is served on 127.0.0.1 only.

Modules: ``files`` (noticing a save: the file's status polled, its content
hashed, a short wait for the editor to finish), ``page`` (the served page:
the report with the change view, the findings of an invalid save, the
update script and its content security policy), ``server`` (the HTTP server
and its event stream) and ``session`` (what runs on each save, for a
scenario or a study).
"""
