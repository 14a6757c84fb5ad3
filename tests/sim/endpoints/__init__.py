"""The simulated servers' endpoints, one module per server or API family.

Each module in MODULES has
  SECTIONS  {scenario section name: parser}: the scenario sections it reads;
            a parser takes the section's JSON value (None when absent) and
            returns what the handlers use, raising scenario.ScenarioError
            for bad content;
  register(router): adds its handlers with router.add(base, path, handler,
            methods);
and may have
  start(context): runs once the simulator is set up, before it reports
            ready (for example to publish its first state).
"""

from endpoints import auth, crypto, distribution, objects, signing

MODULES = (signing, auth, objects, crypto, distribution)


def sections():
    out = {}
    for module in MODULES:
        for name, parse in module.SECTIONS.items():
            if name in out:
                raise ValueError(f"scenario section {name!r} declared twice")
            out[name] = parse
    return out


def register_all(router):
    for module in MODULES:
        module.register(router)


def start_all(ctx):
    for module in MODULES:
        if hasattr(module, "start"):
            module.start(ctx)
