# One line per reader of outside input, and per encoder checked by a round trip:
# laminor_fuzzer(<name> LIBS <libraries> CORPORA <seed folders under tests/data>).
# scripts/fuzz.sh reads the CORPORA of these lines too.
laminor_fuzzer(container LIBS blurbex_core CORPORA)
laminor_fuzzer(variant_offsets LIBS image CORPORA)
laminor_fuzzer(bmp_reader LIBS codecs CORPORA)
laminor_fuzzer(png_reader LIBS codecs_png CORPORA pngsuite)
laminor_fuzzer(description LIBS laminor_core CORPORA)
laminor_fuzzer(xml_walk LIBS laminor_core CORPORA xml driver)
laminor_fuzzer(png_round_trip LIBS codecs_png CORPORA)
laminor_fuzzer(ora_import LIBS import_core CORPORA import)
laminor_fuzzer(build_log LIBS laminor_core CORPORA)
laminor_fuzzer(manifest LIBS laminor_core CORPORA)
laminor_fuzzer(psd_import LIBS import_core CORPORA import)
