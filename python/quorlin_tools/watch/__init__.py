"""The watcher behind ``quorlin watch``: a page on 127.0.0.1 that follows every save; imports ``study``, ``compare``, ``run``, ``checks``, ``examples`` and ``shared``.

Modules: ``files`` (noticing a save: the file's status polled, its content
hashed, a short wait for the editor to finish), ``page`` (the served page:
the report with the change view, the findings of an invalid save, the
update script and its content security policy), ``server`` (the HTTP server
and its event stream) and ``session`` (what runs on each save, for a
scenario or a study).
"""
