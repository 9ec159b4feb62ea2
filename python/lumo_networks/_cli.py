def main(argv=None):
    raise SystemExit("lumo-networks: not built yet")
