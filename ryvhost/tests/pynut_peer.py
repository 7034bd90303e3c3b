# A client of NUT's own Python module (PyNUT, Debian's python3-nut), for the
# whole-program tests: `pynut_peer.py PORT UPS` prints, as one JSON object,
# the server's UPSes with their descriptions and the variables of UPS.
import json
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # PyNUT rides on telnetlib
import PyNUT

client = PyNUT.PyNUTClient(host="127.0.0.1", port=int(sys.argv[1]))
text = lambda table: {k.decode(): v.decode() for k, v in table.items()}
print(json.dumps({"upses": text(client.GetUPSList()),
                  "variables": text(client.GetUPSVars(sys.argv[2]))}))
