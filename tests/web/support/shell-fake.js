// The desktop shell's bridge for the peer-connection adapter's tests.
import { afterEach, beforeEach, mock } from "node:test";

// A shell bridge whose command answers the test decides, one call at a time.
export class FakeShell {
  constructor() {
    this.calls = [];
    this.channels = [];
    this.auto = new Map(); // command -> function(args) giving the answer
    const shell = this;
    this.Channel = class {
      constructor() {
        this.id = shell.channels.length;
        this.onmessage = null;
        this.closed = false;
        shell.channels.push(this);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
      close() {
        this.closed = true;
      }
    };
  }
  invoke(command, args = {}, options = {}) {
    let resolve, reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const call = { command, args, options, resolve, reject, promise };
    this.calls.push(call);
    if (this.auto.has(command)) {
      try {
        resolve(this.auto.get(command)(args, options));
      } catch (error) {
        reject(error);
      }
    }
    return promise;
  }
  named(command) {
    return this.calls.filter((c) => c.command === command);
  }
  last(command) {
    const list = this.named(command);
    return list[list.length - 1];
  }
}

// Puts a fresh FakeShell in the page's place before each test (handed to
// `use`) and takes it away, with any mocked timers, after each.
export function fakeShellForEachTest(use) {
  beforeEach(() => {
    const shell = new FakeShell();
    globalThis.__QUILLO_SHELL__ = shell;
    use(shell);
  });
  afterEach(() => {
    delete globalThis.__QUILLO_SHELL__;
    mock.timers.reset();
  });
}
