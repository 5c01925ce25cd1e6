#!/usr/bin/python3
"""Association test client on odil (python3-odil, for /usr/bin/python3):
requests an association with the presentation contexts given, prints one
line per context of the answer, then releases it.
  odil_associate.py <port> <abstract syntax>=<transfer syntax>[,<ts>...] ...
Output lines: "context <id> <abstract syntax> result <n> <transfer syntax>",
then "released", or "associate failed: ..." / "release failed: ...".
Exit code 0 when the association was set up and released."""
import sys

import odil


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def main():
    port = int(sys.argv[1])
    contexts = []
    for index, spec in enumerate(sys.argv[2:]):
        abstract, syntaxes = spec.split("=")
        contexts.append(odil.AssociationParameters.PresentationContext(
            2 * index + 1, abstract, syntaxes.split(","),
            odil.AssociationParameters.PresentationContext.Role.SCU))
    parameters = odil.AssociationParameters()
    parameters.set_called_ae_title("OSTRAPEL")
    parameters.set_calling_ae_title("ODILSCU")
    parameters.set_presentation_contexts(contexts)
    association = odil.Association()
    association.set_peer_host("127.0.0.1")
    association.set_peer_port(port)
    association.set_parameters(parameters)
    try:
        association.associate()
    except Exception as e:  # odil raises its own exception types
        print("associate failed: %s" % e, flush=True)
        return 1
    for pc in association.get_negotiated_parameters().get_presentation_contexts():
        print("context %d %s result %d %s" % (pc.id, text(pc.abstract_syntax), int(pc.result),
                                              ",".join(text(t) for t in pc.transfer_syntaxes)),
              flush=True)
    try:
        association.release()
    except Exception as e:
        print("release failed: %s" % e, flush=True)
        return 1
    print("released", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
