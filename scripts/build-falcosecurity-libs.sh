#!/usr/bin/env bash
echo "build-falcosecurity-libs: not written yet" >&2
