#!/usr/bin/env python3
"""Prints what a reader shows of page N (from 1) of a PDF, read by qpdf:

    page-boxes.py FILE N

  area X1 Y1 X2 Y2 ROTATE   the CropBox within the MediaBox (inherited),
                            corners in order, and /Rotate (0-270)
  annot SUBTYPE FT X1 Y1 X2 Y2   each annotation's /Rect, corners in order
                            (FT "-" for one that is not a field)

A judge for the signature box's place, independent of the signing code.
"""
import json
import subprocess
import sys


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    doc = json.loads(subprocess.run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf", path],
                                    check=True, stdout=subprocess.PIPE).stdout)
    objects = doc["qpdf"][1]

    def get(ref):
        while isinstance(ref, str) and ref.endswith(" R"):
            ref = objects.get("obj:" + ref, {}).get("value")
        return ref

    page_ref = doc["pages"][n - 1]["object"]
    page = get(page_ref)

    def inherited(key):
        node, depth = page, 0
        while node is not None and depth < 64:
            if key in node:
                return get(node[key])
            node, depth = get(node.get("/Parent")), depth + 1
        return None

    def corners(box):
        v = [float(get(x)) for x in box[:4]]
        return [min(v[0], v[2]), min(v[1], v[3]), max(v[0], v[2]), max(v[1], v[3])]

    media = inherited("/MediaBox")
    crop = inherited("/CropBox")
    area = corners(media) if media else [0, 0, 612, 792]
    if crop:
        c = corners(crop)
        area = [max(area[0], c[0]), max(area[1], c[1]), min(area[2], c[2]), min(area[3], c[3])]
    rotate = int(get(inherited("/Rotate")) or 0) % 360
    print("area %g %g %g %g %d" % (area[0], area[1], area[2], area[3], rotate))
    for a in get(page.get("/Annots")) or []:
        a = get(a)
        if not isinstance(a, dict) or "/Rect" not in a:
            continue
        r = corners(get(a["/Rect"]))
        print("annot %s %s %g %g %g %g" % (get(a.get("/Subtype", "/-"))[1:], (get(a.get("/FT")) or "/-")[1:],
                                          r[0], r[1], r[2], r[3]))


if __name__ == "__main__":
    main()
