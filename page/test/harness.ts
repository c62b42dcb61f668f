// Stand-ins for what surrounds the page in a test: the engine's socket and HTTP routes, and
// the shell's bridge.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { vi } from 'vitest';
import type { ParlavoxBridge } from '../src/shell';

export class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({});
  }
  // Engine side
  accept() {
    act(() => {
      this.readyState = FakeSocket.OPEN;
      this.onopen?.({});
    });
  }
  send(frame: unknown) {
    act(() => this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) }));
  }
  fail() {
    act(() => this.onerror?.({}));
  }
  drop() {
    act(() => this.close());
  }
  static last() {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
}

export interface SentRequest {
  method: string;
  url: string;
  body: string | null;
}

type Route = (req: SentRequest) => Response | Promise<Response> | 'unreachable' | 'hang';

// fetch against a table of routes; every request is recorded.
export function fakeEngine(routes: Record<string, Route> = {}) {
  const sent: SentRequest[] = [];
  const fetchStub = vi.fn(async (input: string, init?: RequestInit) => {
    const req = { method: init?.method ?? 'GET', url: input, body: (init?.body as string) ?? null };
    sent.push(req);
    const path = new URL(input).pathname;
    const route = routes[path];
    const answer = route ? await route(req) : new Response(null, { status: 204 });
    if (answer === 'unreachable') throw new TypeError('Failed to fetch');
    if (answer === 'hang') return new Promise<Response>(() => {});
    return answer;
  });
  vi.stubGlobal('fetch', fetchStub);
  return { sent, paths: () => sent.map((r) => r.method + ' ' + r.url.replace(/^http:\/\/127\.0\.0\.1:\d+/, '')) };
}

export function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const focus = new Set<(f: boolean) => void>();
  const bridge: ParlavoxBridge & { minimized: number } = {
    minimized: 0,
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (!a) return null;
      return a(args);
    },
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => listeners.get(event)!.delete(fn);
    },
    window: {
      minimize: async () => {
        calls.push(['<minimize>', {}]);
        if (answers['<minimize>']) await answers['<minimize>']({});
      },
      startDragging: async () => {
        calls.push(['<drag>', {}]);
      },
      onFocusChanged: (fn) => {
        focus.add(fn);
        return () => focus.delete(fn);
      },
    },
  };
  window.__PARLAVOX__ = bridge;
  return {
    bridge,
    calls,
    commands: () => calls.map((c) => c[0]),
    emit: (event: string, payload: unknown) => act(() => listeners.get(event)?.forEach((fn) => fn(payload))),
    focus: (focused: boolean) => act(() => focus.forEach((fn) => fn(focused))),
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

export function mount(vnode: preact.ComponentChild) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(vnode, root));
  return {
    root,
    $: (sel: string) => root.querySelector(sel) as HTMLElement | null,
    $$: (sel: string) => [...root.querySelectorAll(sel)] as HTMLElement[],
    button: (label: string | RegExp) =>
      [...root.querySelectorAll('button')].find((b) =>
        typeof label === 'string' ? b.textContent === label : label.test(b.textContent ?? ''),
      ) as HTMLButtonElement | undefined,
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}

export function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click');
  act(() => {
    (el as HTMLElement).click();
  });
}

export function fire(el: Element, event: Event) {
  act(() => {
    el.dispatchEvent(event);
  });
}

export function key(init: KeyboardEventInit) {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    window.dispatchEvent(e);
  });
  return e;
}

// Lets pending promise callbacks (fetch answers, invokes) run, with fake timers in force.
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
