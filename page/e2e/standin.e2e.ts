import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, charX, until, FAKE_SHELL, PAGE_URL, screenshot, serve, type Served } from './browser';
import { StandinEngine } from './standin';

const engine = new StandinEngine();
let served: Served;
let page: Page;

const status = () => page.locator('.status-bar > span').textContent();

beforeAll(async () => {
  const port = await engine.start();
  await engine.stop(); // the page starts with the engine down
  served = await serve(await buildPage(port));
  await served.context.addInitScript(
    "window.__shellAnswers = { check_blackhole: { value: 'installed' }, check_midi_device: { value: 'configured' } };",
  );
  await served.context.addInitScript(FAKE_SHELL);
  page = await served.context.newPage();
});

afterAll(async () => {
  await served?.close();
  await engine.stop();
});

const ANSWER = [
  'I would use a hash map to count the items.\n',
  '```python\ndef count(items):\n    seen = {}\n    for x in items:\n        seen[x] = seen.get(x, 0) + 1\n    return seen\n```\n',
  'The service splits into two parts:\n',
  '```mermaid\ngraph TD\n  Client-->API\n  API-->Store\n```\n',
  'And a broken one:\n',
  '```mermaid\ngraph TD\n  A-->\n```\n',
  'That is all.',
].join('');

describe('against a stand-in engine', () => {
  it('connects, streams, renders, and reconnects after the engine went away', async () => {
    await page.goto(PAGE_URL);
    expect(await status()).toMatch(/^(Connecting…|⚠ Reconnecting…)$/);
    await until(status, '⚠ Reconnecting…');
    expect(await page.locator('.status-bar > span').getAttribute('class')).toBe('dot-warn');

    await engine.start(engine.port);
    await until(status, '● Live', 5000);
    expect(await page.locator('.status-bar > span').getAttribute('class')).toBe('dot-live');
    await until(async () => engine.paths().filter((p) => p === 'POST /reset').length, 1);
    expect(engine.seen.find((s) => s.url === '/reset')!.origin).toBe('http://localhost:1420');

    engine.broadcast({ type: 'transcript', speaker: 'interviewer', text: 'How would you count duplicates?' });
    engine.broadcast({ type: 'transcript', speaker: 'user', text: 'Let me think.' });
    await until(() => page.locator('.transcript-line').allTextContents(), [
      '🎙  How would you count duplicates?',
      '🗣  Let me think.',
    ]);

    // Stream the answer; halfway through the code block the open fence shows as prose.
    const half = ANSWER.indexOf('seen = {}');
    for (let i = 8; i < ANSWER.length; i += 8) {
      engine.broadcast({ type: 'suggestion', text: ANSWER.slice(0, i) });
      if (i >= half && i < half + 8) {
        await until(async () => (await page.locator('.suggestion-prose').last().textContent())?.includes('```python'), true);
        expect(await page.locator('.code-block-wrap').count()).toBe(0);
        await screenshot(page, 'half-streamed-fence');
      }
      await new Promise((r) => setTimeout(r, 2));
    }
    engine.broadcast({ type: 'suggestion', text: ANSWER });

    await until(() => page.locator('.mermaid-diagram svg').count(), 1, 20_000);
    await until(() => page.locator('details.mermaid-fallback').count(), 1, 20_000);
    const code = page.locator('.code-block-wrap code');
    await until(() => code.locator('.token.keyword').first().textContent(), 'def');
    expect(await code.locator('.token.function').first().textContent()).toBe('count');
    expect(await page.locator('.code-copy-btn').textContent()).toBe('Copy');
    const fallback = page.locator('details.mermaid-fallback');
    expect(await fallback.getAttribute('open')).toBeNull();
    expect(await fallback.locator('summary').textContent()).toBe('Diagram');
    expect(await fallback.locator('.mermaid-fallback-code').textContent()).toBe('graph TD\n  A-->\n');
    expect(await page.locator('.suggestion-prose').allTextContents()).toEqual([
      'I would use a hash map to count the items.\n',
      '\nThe service splits into two parts:\n',
      '\nAnd a broken one:\n',
      '\nThat is all.',
    ]);
    // No error picture of the renderer leaks into the page.
    expect(await page.locator('body > [id^="dm-"], body > svg').count()).toBe(0);
    await screenshot(page, 'streamed-answer');

    await page.locator('.code-copy-btn').click();
    await until(() => page.locator('.code-copy-btn').textContent(), 'Copied!');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain('def count(items):');
    await until(() => page.locator('.code-copy-btn').textContent(), 'Copy', 4000);

    engine.broadcast({ type: 'ocr', text: 'x'.repeat(1000) });
    await until(() => page.locator('.ocr-text').textContent(), 'x'.repeat(300));

    await engine.stop();
    await until(status, '⚠ Reconnecting…');
    await engine.start(engine.port);
    await until(status, '● Live', 5000);
    expect(await page.locator('.transcript-line').count()).toBe(0);
    expect(await page.locator('.placeholder').textContent()).toBe('Waiting for context…');
    expect(await page.locator('.ocr-panel').count()).toBe(0);
    expect(engine.paths().filter((p) => p === 'POST /reset').length).toBe(2);
  });

  it.each([
    ['409', { status: 409, body: 'capture busy\n' }, '⚠ Capture busy. Please wait a moment and try again.'],
    ['422', { status: 422, body: 'no text detected on screen\n' }, '⚠ Capture completed, but no readable text was detected.'],
    ['500 with a body', { status: 500, body: 'capture failed: screencapture: exit status 1\n' }, '⚠ capture failed: screencapture: exit status 1\n'],
    ['500 empty', { status: 500, body: '' }, '⚠ capture request failed (500)'],
    [
      '200 without a suggestion',
      { status: 200, type: 'application/json', body: '{"ocr":"print(1)","suggestion":""}\n' },
      '⚠ Capture completed, but no suggestion was generated.',
    ],
  ])('capture answered %s', async (_n, answer, want) => {
    engine.routes['/capture'] = answer;
    await page.locator('button', { hasText: /^Capture$/ }).click({ timeout: 5000 });
    await until(status, want);
    expect(await page.locator('button', { hasText: 'Capturing…' }).isDisabled()).toBe(true);
    await until(() => page.locator('button', { hasText: /^Capture$/ }).count(), 1, 3000);
  });

  it('captures with ⌘⇧C and shows the answer', async () => {
    engine.routes['/capture'] = {
      status: 200,
      type: 'application/json',
      body: JSON.stringify({ ocr: 'Reverse a list', suggestion: 'Use slicing: `xs[::-1]`.' }) + '\n',
      delayMs: 300,
    };
    await page.locator('.suggestion-panel').click();
    await page.keyboard.press('Control+Shift+C');
    await until(status, '📸 Capturing screen…', 1000);
    await until(status, '● Live');
    expect(await page.locator('.suggestion-prose').textContent()).toBe('Use slicing: `xs[::-1]`.');
    expect(await page.locator('.ocr-text').textContent()).toBe('Reverse a list');
    await screenshot(page, 'capture-answer');
  });

  it('uploads a résumé, picks languages and asks the shell for its commands', async () => {
    await page.locator('input[type=file]').setInputFiles({
      name: 'jane-doe-resume.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('Jane Doe — ten years of distributed systems.'),
    });
    await until(() => page.locator('.resume-btn').textContent(), 'jane….txt ✓');
    const ingest = engine.seen.find((s) => s.url === '/ingest?source=resume')!;
    expect(ingest.body).toBe('Jane Doe — ten years of distributed systems.');
    expect(await page.evaluate(() => localStorage.getItem('resumeName'))).toBe('jane-doe-resume.txt');

    await page.locator('.dropdown-btn', { hasText: 'Python' }).click();
    await page.locator('.dropdown-item', { hasText: 'C#' }).click();
    await page.locator('.dropdown-btn', { hasText: 'English' }).click();
    await page.locator('.dropdown-item', { hasText: 'German' }).click();
    await until(() => engine.paths().filter((p) => p.includes('language')), [
      'POST /language?lang=C%23',
      'POST /response-language?lang=German',
    ]);

    await page.locator('button', { hasText: 'Click-through: Off' }).click();
    await page.evaluate(() => (window as unknown as { __shellEmit: (e: string, p: unknown) => void }).__shellEmit('click-through-changed', true));
    await until(() => page.locator('button.active', { hasText: 'Click-through: On' }).count(), 1);

    await page.keyboard.press('Control+e');
    await until(() => page.locator('.suggestion-panel').isVisible(), false);
    await screenshot(page, 'collapsed');
    await page.locator('.collapse-btn').click();
    await until(() => page.locator('.suggestion-panel').isVisible(), true);

    // A press on the status bar's free space drags the window; a press on a control does not.
    const bar = await page.locator('.status-bar').boundingBox();
    const controls = await page.locator('.controls').boundingBox();
    await page.mouse.click(bar!.x + (controls!.x - bar!.x) - 4, bar!.y + bar!.height / 2);
    await page.locator('button', { hasText: 'New Session' }).click();

    const calls = await page.evaluate(() =>
      (window as unknown as { __shellCalls: [string][] }).__shellCalls.filter((c) => !c[0].startsWith('check_')),
    );
    expect(calls).toEqual([
      ['toggle_click_through', { enabled: true }],
      ['set_window_height', { height: 62 }],
      ['set_window_height', { height: 864 }],
      ['<drag>', {}],
    ]);
  });

  it('lays out each transcript and screen line in the direction of its own text', async () => {
    const arabic = 'كيف تصمم ذاكرة تخزين مؤقت؟';
    engine.broadcast({ type: 'transcript', speaker: 'interviewer', text: arabic });
    engine.broadcast({ type: 'transcript', speaker: 'user', text: 'I would start with Redis.' });
    engine.broadcast({ type: 'ocr', text: 'سؤال: اعكس القائمة.\nReverse the list.' });
    const lines = page.locator('.transcript-line');
    await until(async () => (await lines.allTextContents()).slice(-2), ['🎙  ' + arabic, '🗣  I would start with Redis.']);
    const n = await lines.count();
    const direction = (l: Locator) => l.evaluate((e) => getComputedStyle(e).direction);
    expect([await direction(lines.nth(n - 2)), await direction(lines.nth(n - 1))]).toEqual(['rtl', 'ltr']);
    // Right to left: the speaker mark at the right edge, the question mark at the far left.
    const first = await charX(page, '.transcript-line', n - 2, 4);
    expect(await charX(page, '.transcript-line', n - 2, 0)).toBeGreaterThan(first);
    expect(first).toBeGreaterThan(await charX(page, '.transcript-line', n - 2, 3 + arabic.length));

    // Mostly Arabic after a Latin product name: still right to left, the mark at the right.
    const latinFirst = 'Redis هو الخيار الأول عندك؟';
    engine.broadcast({ type: 'transcript', speaker: 'interviewer', text: latinFirst });
    await until(async () => (await lines.allTextContents()).at(-1), '🎙  ' + latinFirst);
    expect(await direction(lines.nth(n))).toBe('rtl');
    const redis = await charX(page, '.transcript-line', n, 4);
    expect(await charX(page, '.transcript-line', n, 0)).toBeGreaterThan(redis);
    expect(redis).toBeGreaterThan(await charX(page, '.transcript-line', n, 3 + latinFirst.length));

    await page.locator('.ocr-panel summary').click();
    expect(await direction(page.locator('.ocr-text'))).toBe('rtl');
    // Each line on its own: the Arabic one ends at the left, the English one starts at the left.
    expect(await charX(page, '.ocr-text', 0, 0)).toBeGreaterThan(await charX(page, '.ocr-text', 0, 18));
    expect(await charX(page, '.ocr-text', 0, 20)).toBeLessThan(await charX(page, '.ocr-text', 0, 36));
    await screenshot(page, 'arabic-transcript');
  });

  it('wraps screen text between words, and inside a token only when it is longer than the box', async () => {
    const text =
      'السؤال: اكتب دالة تعيد عدد مرات تكرار كل عنصر في قائمة طولها حتى 50000 عنصر.\n' +
      'Input: nums = [1, 2, 2, 3], k = 50000; Output: {1: 1, 2: 2, 3: 1}. Constraints: 1 <= n <= 50000, time: 2s.\n' +
      'https://example.com/problems/count-the-occurrences-of-every-element-in-a-very-long-list';
    engine.broadcast({ type: 'ocr', text });
    await until(() => page.locator('.ocr-text').textContent(), text);
    if ((await page.locator('.ocr-panel').getAttribute('open')) === null) await page.locator('.ocr-panel summary').click();
    for (const width of [360, 800]) {
      await page.setViewportSize({ width, height: 864 });
      // Each run of letters, digits and marks, unless wider than the box: on how many lines it
      // lies; and every character inside the box.
      const got = await page.locator('.ocr-text').evaluate((box) => {
        const r = box.getBoundingClientRect();
        const left = r.left + box.clientLeft;
        const right = left + box.clientWidth;
        const split: string[] = [];
        const outside: string[] = [];
        const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const value = node.textContent!;
          for (const m of value.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const rects = [...range.getClientRects()].filter((q) => q.width > 0);
            const width = rects.reduce((sum, q) => sum + q.width, 0);
            if (new Set(rects.map((q) => Math.round(q.bottom))).size > 1 && width < right - left) split.push(m[0]);
            for (const q of rects) if (q.left < left - 0.5 || q.right > right + 0.5) outside.push(m[0]);
          }
        }
        return { split, outside };
      });
      expect([width, got]).toEqual([width, { split: [], outside: [] }]);
    }
    await page.setViewportSize({ width: 800, height: 864 });
    await screenshot(page, 'screen-text-wrapping');
  });

  it('restores the stored résumé name after a reload only while the engine holds it', async () => {
    engine.routes['/rag/status'] = { status: 200, type: 'application/json', body: '{"resume":4,"total":4}' };
    await page.reload();
    await until(() => page.locator('.resume-btn').textContent(), 'jane….txt ✓');
    engine.routes['/rag/status'] = { status: 200, type: 'application/json', body: '{"resume":0,"total":0}' };
    await page.reload();
    await until(() => page.evaluate(() => localStorage.getItem('resumeName')), null);
    expect(await page.locator('.resume-btn').textContent()).toBe('Resume');
  });
});
