# Quillo: two commands set up everything on a fresh Debian 12 machine.
#   make run   install what is missing, build, start a local rendezvous service
#              and the desktop program pointed at it
#   make test  install what is missing, build, run every test suite

BUILD  ?= build
ORIGIN ?= http://localhost:3000
JOBS   ?= $(shell nproc)

.PHONY: all run test deps build bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DQUILLO_SERVER_ORIGIN=$(ORIGIN) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD)

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
