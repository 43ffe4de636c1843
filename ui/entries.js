// The functions that the tests wrap from outside, by their names on window, to watch the page: the
// page calls them through here, so that a wrapper sees the page's own calls as well.
const entries = new Map();

export function Entry(name, implementation) {
  entries.set(name, implementation);
  return function (...args) {
    return entries.get(name)(...args);
  };
}

// Each entry on `target` (window) under its name: reading it gives the function in use, setting it
// puts another in its place.
export function ExposeEntries(target) {
  for (const name of entries.keys()) {
    Object.defineProperty(target, name, {
      configurable: true,
      get() { return entries.get(name); },
      set(replacement) { entries.set(name, replacement); },
    });
  }
}
