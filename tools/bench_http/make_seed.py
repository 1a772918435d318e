"""Writes the benchmarks' seed file: RECIPIENTS (10,000 unless told)
recipients x 10 packages x 10 items, and with LARGE_ITEMS (none unless told)
one more recipient, "big", with that many items over 80 packages, named as
products are (adjective, noun, SKU, colour and size from small vocabularies,
drawn with a fixed seed, so that every run writes the same bytes).

    make_seed.py FILE [RECIPIENTS [LARGE_ITEMS]]"""
import random
import sys

ADJECTIVES = ["Wireless", "Compact", "Stainless", "Organic", "Foldable", "Heavy-duty", "Vintage",
              "Rechargeable", "Waterproof", "Ergonomic", "Insulated", "Portable"]
NOUNS = ["mouse", "kettle", "backpack", "desk lamp", "water bottle", "phone case", "notebook",
         "headphones", "yoga mat", "coffee grinder", "charger", "umbrella", "blender"]
COLOURS = ["graphite", "sand", "forest green", "navy", "brick red", "white", "charcoal"]
SIZES = ["small", "medium", "large", "one size", "family pack", "travel size"]

recipients = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
large_items = int(sys.argv[3]) if len(sys.argv) > 3 else 0
with open(sys.argv[1], "w") as f:
    for r in range(recipients):
        f.write('{"recipient":{"id":"r%d","display_name":"recipient %d","quality_flags":["imported"]}}\n' % (r, r))
        for p in range(10):
            f.write('{"package":{"id":"p%d-%d","recipient_id":"r%d","shipping_status":"Shipped"}}\n' % (r, p, r))
            for i in range(10):
                f.write('{"item":{"id":"i%d-%d-%d","package_id":"p%d-%d","name":"item %d","active":true}}\n'
                        % (r, p, i, r, p, i))
    if large_items:
        rng = random.Random(7)
        packages = 80
        f.write('{"recipient":{"id":"big","display_name":"Ada Lovelace","quality_flags":["imported"]}}\n')
        for p in range(packages):
            f.write('{"package":{"id":"big-%d","recipient_id":"big","shipping_status":"Shipped"}}\n' % p)
        for i in range(large_items):
            name = "%s %s, SKU %05d-%s, %s, %s" % (
                rng.choice(ADJECTIVES), rng.choice(NOUNS), rng.randint(10000, 99999),
                rng.choice("ABCDEFGH"), rng.choice(COLOURS), rng.choice(SIZES))
            f.write('{"item":{"id":"big-%d-%d","package_id":"big-%d","name":"%s","active":true}}\n'
                    % (i % packages, i, i % packages, name))
