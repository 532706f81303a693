"""Mistakes both type checkers must report: exactly the lines marked 'mistake'."""

import quorlin

session = quorlin.QuorlinSession("{}")
session.simulate_locl()  # mistake: misspelt method
count: int = session.simulate_local()  # mistake: the report is text
quorlin.QuorlinSession(42)  # mistake: the scenario is text
session.evaluate(budjet=3)  # mistake: unknown keyword
session.simulate_local(budget="10")  # mistake: a budget is a number
nothing: str = session.update_schema("{}")  # mistake: update_schema returns None
session.solve_nash()  # mistake: the payload is required
session.validate("{}")  # mistake: validate takes no argument
quorlin.simulate_local("{}", 5, "lite")  # mistake: too many arguments
old: quorlin.QuorlinSession = quorlin.BrevaneSession("{}")  # mistake: unrelated classes
print(quorlin.__version__)  # mistake: the module has no version attribute
print(session.schema)  # mistake: sessions expose no attributes


class Mine(quorlin.QuorlinSession):  # mistake: sessions cannot be subclassed
    pass


fine: str = quorlin.simulate("{}", budget=None, capability=None)
