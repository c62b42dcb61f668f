// The page as a user meets it: built, served on localhost:1420 and shown in Debian's Chromium.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { build, preview, type PreviewServer } from 'vite';
import { expect } from 'vitest';

export const PAGE_DIR = new URL('..', import.meta.url).pathname;
export const PAGE_URL = 'http://localhost:1420/';
export const ARTIFACTS = join(PAGE_DIR, '..', 'artifacts', 'page-e2e');

// A build of the page aimed at an engine on `port`; 9999 gives the production build.
export async function buildPage(port: number): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), 'parlavox-page-'));
  process.env.PARLAVOX_E2E_ENGINE_PORT = String(port);
  await build({
    root: PAGE_DIR,
    mode: port === 9999 ? 'production' : 'e2e',
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

export interface Served {
  browser: Browser;
  context: BrowserContext;
  server: PreviewServer;
  outDir: string;
  close(): Promise<void>;
}

// The page must be served on localhost:1420, the origin the engine accepts. Another test run on
// the same machine may hold the port for a while: wait for it rather than fail.
async function previewOn1420(outDir: string): Promise<PreviewServer> {
  const end = Date.now() + 180_000;
  for (;;) {
    try {
      return await preview({ root: PAGE_DIR, logLevel: 'silent', build: { outDir } });
    } catch (err) {
      if (!/already in use/.test(String(err)) || Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

export async function serve(outDir: string): Promise<Served> {
  const server = await previewOn1420(outDir);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 800, height: 864 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE_URL });
  return {
    browser,
    context,
    server,
    outDir,
    async close() {
      await browser.close();
      await server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, name + '.png') });
}

// A stand-in for the shell's bridge, installed before the page's script runs. Calls are kept
// in window.__shellCalls; window.__shellEmit(event, payload) plays the shell's events and
// window.__shellAnswers (kept in sessionStorage under the same name) says what commands answer.
export const FAKE_SHELL = `(() => {
  const listeners = {};
  const focus = new Set();
  window.__shellCalls = [];
  // Answers set by a test outlive a reload through the session's storage.
  window.__shellAnswers = Object.assign(window.__shellAnswers || {}, JSON.parse(sessionStorage.getItem('__shellAnswers') || '{}'));
  window.__shellEmit = (event, payload) => (listeners[event] || []).forEach((fn) => fn(payload));
  window.__shellFocus = (f) => focus.forEach((fn) => fn(f));
  window.__PARLAVOX__ = {
    invoke(cmd, args) {
      window.__shellCalls.push([cmd, args]);
      const a = window.__shellAnswers[cmd];
      if (a && a.error !== undefined) return Promise.reject(a.error);
      return Promise.resolve(a ? a.value : null);
    },
    listen(event, fn) {
      (listeners[event] = listeners[event] || []).push(fn);
      return () => { listeners[event] = listeners[event].filter((f) => f !== fn); };
    },
    window: {
      minimize() { window.__shellCalls.push(['<minimize>', {}]); return Promise.resolve(); },
      startDragging() { window.__shellCalls.push(['<drag>', {}]); return Promise.resolve(); },
      onFocusChanged(fn) { focus.add(fn); return () => focus.delete(fn); },
    },
  };
})();`;

// Polls `what` until it gives `want` (compared as JSON), then asserts on the last value.
export async function until(what: () => unknown, want: unknown, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  let got: unknown;
  while (Date.now() < end) {
    got = await what();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  expect(got).toEqual(want);
}

// The horizontal centre of the character at `index` (in UTF-16 units) of an element's text, as
// laid out.
export function charX(page: Page, selector: string, nth: number, index: number): Promise<number> {
  return page.locator(selector).nth(nth).evaluate((el, i) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let at = i;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const len = node.textContent!.length;
      if (at < len) {
        const range = document.createRange();
        range.setStart(node, at);
        const code = node.textContent!.charCodeAt(at);
        range.setEnd(node, at + (code >= 0xd800 && code < 0xdc00 ? 2 : 1));
        const r = range.getBoundingClientRect();
        return r.left + r.width / 2;
      }
      at -= len;
    }
    throw new Error('no character ' + i);
  }, index);
}
