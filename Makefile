# make run    install what is missing, build, start a local MariaDB under data/
#             (unless VANTREL_DB_HOST points at a database) and run the server
# make test   install what is missing, build, run every test against a
#             throw-away MariaDB
# make build  build only
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test deps configure bench bench-ingest clean

all: build

deps:
	@scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

test:
	@scripts/install-deps.sh --test
	$(MAKE) build
	scripts/test.sh $(BUILD)

# Ingestion throughput and idle-connection memory (ports 10001/10002 must be free).
bench-ingest: build
	bench/ingest $(BUILD)

clean:
	rm -rf $(BUILD)
