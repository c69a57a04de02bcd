# Quillo: two commands set up everything on a fresh Debian 12 machine.
#   make run   install what is missing, build, start a local rendezvous service
#              and the desktop program pointed at it
#   make test  install what is missing, build, run every test suite

BUILD  ?= build
ORIGIN ?= http://localhost:3000
JOBS   ?= $(shell nproc)

# ccache, where installed, makes rebuilds and the sanitizer builds cheap; paths
# under the checkout are hashed relative to it, so another clone hits too.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all run test deps build bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DQUILLO_SERVER_ORIGIN=$(ORIGIN) $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD)

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
