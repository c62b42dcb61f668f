import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, until, PAGE_URL, screenshot, serve, type Served } from './browser';
import { StandinEngine } from './standin';

// The speaker marks and panel icons as Chromium draws them with the page's own font stacks: each
// must be a glyph of its own, not the box of a character no font has.
const engine = new StandinEngine();
let served: Served;
let page: Page;

beforeAll(async () => {
  served = await serve(await buildPage(await engine.start()));
  page = await served.context.newPage();
  await page.goto(PAGE_URL);
  await until(() => page.locator('.status-bar > span').textContent(), '● Live');
});

afterAll(async () => {
  await served?.close();
  await engine.stop();
});

interface Glyph {
  text: string;
  pixels: string;
  inked: number;
  coloured: number;
}

// Draws each text in black with the font stack of `selector` and returns its pixels.
function draw(selector: string, texts: string[]): Promise<Glyph[]> {
  return page.evaluate(
    ({ selector, texts }) => {
      const family = getComputedStyle(document.querySelector(selector)!).fontFamily;
      return texts.map((text) => {
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 48;
        const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
        ctx.font = `32px ${family}`;
        ctx.fillStyle = '#000';
        ctx.textBaseline = 'top';
        ctx.fillText(text, 4, 4);
        const { data } = ctx.getImageData(0, 0, 48, 48);
        let inked = 0;
        let coloured = 0;
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] > 0) inked++;
          if (data[i + 3] > 0 && Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 40) coloured++;
        }
        return { text, pixels: Array.from(data).join(','), inked, coloured };
      });
    },
    { selector, texts },
  );
}

// A character of the last private-use plane, which no font draws: its box is what a missing
// glyph looks like.
const MISSING = '\u{10FFFD}';

describe('emoji on a Linux desktop', () => {
  it('draws the two speaker marks as two different colour glyphs in the transcript', async () => {
    engine.broadcast({ type: 'transcript', speaker: 'interviewer', text: 'Tell me about a hard bug.' });
    engine.broadcast({ type: 'transcript', speaker: 'user', text: 'Sure.' });
    await until(() => page.locator('.transcript-line').allTextContents(), ['🎙  Tell me about a hard bug.', '🗣  Sure.']);
    await screenshot(page, 'speaker-marks');

    const [interviewer, user, missing] = await draw('.transcript-line', ['🎙', '🗣', MISSING]);
    expect(interviewer.pixels).not.toBe(user.pixels);
    for (const g of [interviewer, user]) {
      expect({ text: g.text, missingBox: g.pixels === missing.pixels, visible: g.inked > 100, colour: g.coloured > 50 }).toEqual({
        text: g.text,
        missingBox: false,
        visible: true,
        colour: true,
      });
    }
  });

  it.each([
    ['.panel-label', ['💡', '📝', '🖥']],
    ['.status-bar > span', ['📸', '⚠', '●']],
    ['.suggestion-prose', ['✅', '🚀']],
    ['.code-block-wrap code', ['✅', '🚀']],
  ])('draws the icons in %s', async (selector, icons) => {
    engine.broadcast({ type: 'suggestion', text: 'Done ✅\n```python\nprint("🚀")\n```\n' });
    await until(() => page.locator('.code-block-wrap code').count(), 1);
    const [missing, ...glyphs] = await draw(selector, [MISSING, ...icons]);
    for (const g of glyphs) {
      expect({ text: g.text, missingBox: g.pixels === missing.pixels, visible: g.inked > 20 }).toEqual({
        text: g.text,
        missingBox: false,
        visible: true,
      });
    }
    expect(new Set(glyphs.map((g) => g.pixels)).size).toBe(glyphs.length);
  });
});
