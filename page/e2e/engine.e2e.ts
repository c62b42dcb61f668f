import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, until, PAGE_URL, screenshot, serve, type Served } from './browser';
import { engineBinary, freePort, needBuild, RealEngine, skipWithoutBuild } from './engine';
import { OpenAIStandin, openaiStandinBinary } from './openai';

const binary = engineBinary();
const openaiBinary = openaiStandinBinary();

const skipWithout = (found: string | null, what: string) => skipWithoutBuild(found, what, 'engine.e2e.ts');

let engine: RealEngine;
let served: Served;
let page: Page;

const status = () => page.locator('.status-bar > span').textContent();

describe.skipIf(skipWithout(binary, 'quorvin'))('against the real engine', () => {
  beforeAll(async () => {
    engine = new RealEngine(needBuild(binary, 'quorvin'), await freePort());
    served = await serve(await buildPage(engine.port));
    page = await served.context.newPage();
  });

  afterAll(async () => {
    await served?.close();
    await engine?.dispose();
  });

  it('is accepted from the development origin and goes live', async () => {
    // Without debug the engine's origin gate decides: the page's origin must pass it.
    await engine.start(false);
    await page.goto(PAGE_URL);
    await until(status, '● Live');
    await engine.stop();
    await until(status, '⚠ Reconnecting…');
  });

  it('shows the transcript, then reconnects by itself and clears the view after a restart', async () => {
    await engine.start(true);
    await until(status, '● Live', 5000);
    // The engine's sample questions arrive about every 4 s.
    await until(async () => (await page.locator('.transcript-line').count()) > 0, true, 15_000);
    const first = await page.locator('.transcript-line').first().textContent();
    expect(first).toMatch(/^🎙 {2}\S/);
    await screenshot(page, 'real-engine-transcript');

    await engine.stop();
    await until(status, '⚠ Reconnecting…');
    expect(await page.locator('.transcript-line').count()).toBeGreaterThan(0);
    await engine.start(true);
    await until(status, '● Live', 5000);
    expect(await page.locator('.transcript-line').count()).toBe(0);
    expect(await page.locator('.placeholder').textContent()).toBe('Waiting for context…');
  });

  describe.skipIf(skipWithout(openaiBinary, 'openai-standin'))('with the OpenAI stand-in', () => {
    let openai: OpenAIStandin;
    beforeAll(async () => {
      openai = new OpenAIStandin(needBuild(openaiBinary, 'openai-standin'));
      await openai.start();
      await engine.stop();
      await engine.start(true, openai.env());
      await page.reload();
      await until(status, '● Live');
    });
    afterAll(async () => {
      await engine.stop();
      await openai?.dispose();
    });

    it('streams the answer to a sample question with highlighted code and a rendered diagram', async () => {
      await until(() => page.locator('.mermaid-diagram svg').count(), 1, 20_000);
      const code = page.locator('.code-block-wrap code.language-python');
      await until(() => code.locator('.token.keyword').first().textContent(), 'def');
      expect(await page.locator('.suggestion-prose').first().textContent()).toBe('Start with the trade-off, then show it.\n\n');
      expect(await page.locator('.suggestion-prose').last().textContent()).toBe('\n\nIt runs in O(n) time.');
      await screenshot(page, 'real-engine-suggestion');
    });

    it('shows the engine\'s capture failure and keeps a résumé across a reload', async () => {
      await page.locator('button', { hasText: /^Capture$/ }).click();
      await until(async () => (await status())?.startsWith('⚠ capture failed: '), true, 25_000);

      await page.locator('input[type=file]').setInputFiles({
        name: 'cv.md',
        mimeType: 'text/markdown',
        buffer: Buffer.from('# Jane Doe\nTen years of C++ and distributed systems.\n'),
      });
      await until(() => page.locator('.resume-btn').textContent(), 'cv.md ✓');
      await page.reload();
      await until(status, '● Live');
      await until(() => page.locator('.resume-btn').textContent(), 'cv.md ✓');
    });
  });
});
