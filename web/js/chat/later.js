// Work put off until it is needed, or until the page has time for it.

// Runs `task` when the page has nothing else to do (or within a second at
// most).
export function whenIdle(task) {
  if (typeof globalThis.requestIdleCallback === "function") globalThis.requestIdleCallback(task, { timeout: 1000 });
  else setTimeout(task, 100);
}

// A module (or set of modules) fetched once, when first asked for: `load()`
// completes with it (the same promise for every caller), `value()` answers it
// at once if it has arrived, else null. A failed load is forgotten, so the
// next `load()` tries again.
export function later(fetch) {
  let promise = null;
  let value = null;
  return {
    value: () => value,
    load() {
      promise ??= Promise.resolve()
        .then(fetch)
        .then(
          (loaded) => (value = loaded),
          (error) => {
            promise = null;
            throw error;
          },
        );
      return promise;
    },
  };
}
