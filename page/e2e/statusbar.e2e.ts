import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, until, FAKE_SHELL, PAGE_DIR, PAGE_URL, screenshot, serve, type Served } from './browser';
import { engineBinary, freePort, RealEngine } from './engine';

// The status bar at the window's real size, with the longest texts the engine sends: the status
// gives way, the controls never do.
let engine: RealEngine;
let served: Served;
let page: Page;

const status = () => page.locator('.status-bar > span');

// The overlay window's smallest width, as the shell's configuration gives it.
function windowMinWidth(): number {
  const config = readFileSync(join(PAGE_DIR, '..', 'shell', 'config', 'context.cpp'), 'utf8');
  const m = /\bw\.min_width = (\d+);/.exec(config);
  if (!m) throw new Error('no min_width in the shell configuration');
  return Number(m[1]);
}

interface Layout {
  bar: number;
  statusLines: number;
  cut: boolean;
  title: string | null;
  // the width between the status and the controls, and whether a press there lands on the bar
  free: number;
  freeIsBar: boolean;
  controls: { name: string; left: number; right: number; height: number; hit: boolean }[];
}

// Where every control is, whether the one found at its centre is the control itself, and how the
// status line is laid out.
function layout(): Promise<Layout> {
  return page.evaluate(() => {
    const bar = document.querySelector('.status-bar')!;
    const span = bar.querySelector(':scope > span') as HTMLElement;
    const lineHeight = parseFloat(getComputedStyle(span).lineHeight) || span.getBoundingClientRect().height;
    const controls = [...bar.querySelectorAll<HTMLElement>('.controls button, .controls input, .opacity-label')]
      .filter((el) => el.offsetParent !== null)
      .map((el) => {
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          name: el.textContent || el.className,
          left: r.left,
          right: r.right,
          height: r.height,
          hit: at !== null && el.contains(at),
        };
      });
    const b = bar.getBoundingClientRect();
    const from = span.getBoundingClientRect().right;
    const to = bar.querySelector('.controls')!.getBoundingClientRect().left;
    return {
      free: to - from,
      freeIsBar: document.elementFromPoint((from + to) / 2, b.top + b.height / 2) === bar,
      bar: b.height,
      statusLines: Math.round(span.getBoundingClientRect().height / lineHeight),
      cut: span.scrollWidth > span.clientWidth,
      title: span.getAttribute('title'),
      controls,
    };
  });
}

function expectControlsInside(got: Layout, at: Layout, width: number): void {
  expect(got.controls.length).toBe(at.controls.length);
  for (const [i, c] of got.controls.entries()) {
    expect({ name: c.name, inside: c.left >= 0 && c.right <= width, hit: c.hit, height: c.height }).toEqual({
      name: c.name,
      inside: true,
      hit: true,
      height: at.controls[i].height,
    });
  }
  expect(got.bar).toBe(at.bar);
  expect(got.statusLines).toBe(1);
  expect(got.freeIsBar).toBe(true);
}

const OPENAI_401 =
  'suggestion failed: openai 401: {"error":{"message":"Incorrect API key provided: sk-proj-********************************************************************************************************************************************************Xk4A. You can find your API key in your account settings.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}}';

describe('the status bar at 800 × 864', () => {
  beforeAll(async () => {
    const binary = engineBinary();
    if (!binary) throw new Error('no engine build under build/release or build/debug: build the quorvin target first');
    engine = new RealEngine(binary, await freePort());
    served = await serve(await buildPage(engine.port));
    await served.context.addInitScript(FAKE_SHELL);
    page = await served.context.newPage();
    await engine.start(true);
    await page.goto(PAGE_URL);
    await until(() => status().textContent(), '● Live');
  });

  afterAll(async () => {
    await served?.close();
    await engine?.dispose();
  });

  it('keeps every control inside the window and the bar one line high with the longest texts', async () => {
    const width = await page.evaluate(() => innerWidth);
    expect(width).toBe(800);
    const at = await layout();
    expect(at.statusLines).toBe(1);
    // With a short status most of the bar is free to drag the window by.
    expect({ free: at.free > 100, freeIsBar: at.freeIsBar }).toEqual({ free: true, freeIsBar: true });

    // The engine's own answer to a capture on a machine without a display, then the answers of the
    // other failures as the engine words them.
    await page.locator('button', { hasText: /^Capture$/ }).click();
    await until(async () => (await status().textContent())?.startsWith('⚠ capture failed: '), true, 25_000);
    const real = (await status().textContent())!;
    expect(real.length).toBeGreaterThan(60);
    await until(() => page.locator('button', { hasText: /^Capture$/ }).count(), 1, 3000);
    let got = await layout();
    expectControlsInside(got, at, width);
    expect({ cut: got.cut, title: got.title }).toEqual({ cut: true, title: real });
    await screenshot(page, 'status-bar-capture-failed');

    const answers: [number, string, string][] = [
      [502, OPENAI_401 + '\n', '⚠ ' + OPENAI_401 + '\n'],
      [409, 'capture busy\n', '⚠ Capture busy. Please wait a moment and try again.'],
      [422, 'no text detected on screen\n', '⚠ Capture completed, but no readable text was detected.'],
    ];
    for (const [code, body, want] of answers) {
      await page.route('**/capture', (route) => route.fulfill({ status: code, body }));
      await page.locator('button', { hasText: /^Capture$/ }).click();
      await until(() => status().textContent(), want);
      got = await layout();
      expectControlsInside(got, at, width);
      expect(got.title).toBe(want);
      await page.unroute('**/capture');
      await until(() => page.locator('button', { hasText: /^Capture$/ }).count(), 1, 3000);
    }
    expect(got.cut).toBe(true);
  });

  it('keeps them inside with the widest labels the controls take', async () => {
    const width = await page.evaluate(() => innerWidth);
    const at = await layout();
    await page.locator('.dropdown-btn', { hasText: 'English' }).click();
    await page.locator('.dropdown-item', { hasText: 'Portuguese' }).click();
    await page.locator('.dropdown-btn', { hasText: 'Python' }).click();
    await page.locator('.dropdown-item', { hasText: 'JavaScript' }).click();
    await page.evaluate(() =>
      (window as unknown as { __shellEmit: (e: string, p: unknown) => void }).__shellEmit('click-through-changed', true),
    );
    await until(() => page.locator('button', { hasText: 'Click-through: On' }).count(), 1);
    // A capture held open keeps "Capturing…" on its button while the status says so.
    let release = () => {};
    await page.route('**/capture', (route) => {
      release = () => void route.fulfill({ status: 502, body: OPENAI_401 });
    });
    await page.locator('button', { hasText: /^Capture$/ }).click();
    await until(() => page.locator('button', { hasText: 'Capturing…' }).count(), 1);
    expectControlsInside(await layout(), at, width);
    release();
    await until(async () => (await status().textContent())?.startsWith('⚠ suggestion failed: openai 401'), true);
    expectControlsInside(await layout(), at, width);
    await screenshot(page, 'status-bar-widest');
    await page.unroute('**/capture');
  });

  it('keeps them inside at the window’s smallest width, expanded and collapsed', async () => {
    const at = await layout();
    // The widest labels of the test before, and a résumé's name on its button.
    expect(await page.locator('.dropdown-btn').allTextContents()).toEqual(['Portuguese ▾', 'JavaScript ▾']);
    await page.route('**/ingest**', (route) => route.fulfill({ status: 200, body: '{}' }));
    await page.locator('input[type=file]').setInputFiles({ name: 'jane-doe-resume.txt', mimeType: 'text/plain', buffer: Buffer.from('Jane') });
    await until(() => page.locator('.resume-btn').textContent(), 'jane….txt ✓', 5000);
    await page.route('**/capture', () => {}); // held: the button reads "Capturing…"
    await page.locator('button', { hasText: /^Capture$/ }).click();
    await until(() => page.locator('button', { hasText: 'Capturing…' }).count(), 1);

    const width = windowMinWidth();
    await page.setViewportSize({ width, height: 864 });
    expectControlsInside(await layout(), at, width);
    await screenshot(page, 'status-bar-narrowest');
    await page.keyboard.press('Control+e');
    await until(() => page.locator('.suggestion-panel').isVisible(), false);
    await page.setViewportSize({ width, height: 62 });
    // Still one row, so the collapsed window's height holds it.
    expectControlsInside(await layout(), at, width);
    await screenshot(page, 'status-bar-narrowest-collapsed');
    await page.unroute('**/capture');
    await page.unroute('**/ingest**');
  });
});
