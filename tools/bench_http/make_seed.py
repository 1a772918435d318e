"""Writes the benchmarks' seed file: RECIPIENTS (10,000 unless told)
recipients x 10 packages x 10 items.

    make_seed.py FILE [RECIPIENTS]"""
import sys

with open(sys.argv[1], "w") as f:
    for r in range(int(sys.argv[2]) if len(sys.argv) > 2 else 10000):
        f.write('{"recipient":{"id":"r%d","display_name":"recipient %d","quality_flags":["imported"]}}\n' % (r, r))
        for p in range(10):
            f.write('{"package":{"id":"p%d-%d","recipient_id":"r%d","shipping_status":"Shipped"}}\n' % (r, p, r))
            for i in range(10):
                f.write('{"item":{"id":"i%d-%d-%d","package_id":"p%d-%d","name":"item %d","active":true}}\n'
                        % (r, p, i, r, p, i))
