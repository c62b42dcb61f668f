import { describe, expect, it } from 'vitest';
import { directedLines, textDirection } from '../src/direction';
import { captureFailureStatus } from '../src/engine';
import { frameUpdate } from '../src/frames';
import { opacityPercent, stepOpacity } from '../src/opacity';
import { shortResumeName } from '../src/resume';

describe('shortResumeName', () => {
  it.each([
    ['abcdefghij.txt', 'abcd….txt ✓'],
    ['cv.md', 'cv.md ✓'],
    ['abcd.txt', 'abcd.txt ✓'],
    ['abcde.txt', 'abcd….txt ✓'],
    ['resumefile', 'resu… ✓'],
    ['cv', 'cv ✓'],
    ['my.resume.final.md', 'my.r….md ✓'],
    ['.md', '.md ✓'],
  ])('%s → %s', (name, label) => expect(shortResumeName(name)).toBe(label));
});

describe('opacity steps', () => {
  it.each([
    [0.88, -0.1, 0.8],
    [0.88, 0.1, 1],
    [0.2, -0.1, 0.2],
    [0.25, -0.1, 0.2],
    [1, 0.1, 1],
    [0.3, -0.1, 0.2],
    [0.7, 0.1, 0.8],
  ])('%f %+f → %f', (from, delta, to) => expect(stepOpacity(from, delta)).toBe(to));

  it.each([
    [0.88, 88],
    [0.25, 25],
    [0.2, 20],
    [1, 100],
    [0.57, 57],
  ])('%f reads %i%%', (o, pct) => expect(opacityPercent(o)).toBe(pct));
});

describe('frameUpdate', () => {
  const state = { transcriptLines: ['old'], suggestionText: 's', screenText: 'o', statusText: 'x' };
  it.each([
    ['interviewer line', { type: 'transcript', speaker: 'interviewer', text: 'Hi' }, { transcriptLines: ['old', '🎙  Hi'] }],
    ['user line', { type: 'transcript', speaker: 'user', text: 'Yo' }, { transcriptLines: ['old', '🗣  Yo'] }],
    ['other speaker', { type: 'transcript', speaker: 'bob', text: 'a\nb' }, { transcriptLines: ['old', '🗣  a\nb'] }],
    ['suggestion replaces', { type: 'suggestion', text: 'whole' }, { suggestionText: 'whole' }],
    ['status', { type: 'status', text: '● Live' }, { statusText: '● Live' }],
    ['unknown type', { type: 'nope', text: 'x' }, null],
    ['not JSON', 'not json{', null],
    ['JSON but not an object', '42', null],
  ])('%s', (_n, frame, want) => {
    const data = typeof frame === 'string' ? frame : JSON.stringify(frame);
    expect(frameUpdate(data, state)).toEqual(want);
  });

  it('cuts screen text at 300 UTF-16 units', () => {
    const long = '😀'.repeat(200) + 'x'.repeat(600); // the emoji take two units each
    const got = frameUpdate(JSON.stringify({ type: 'ocr', text: long }), state)!.screenText!;
    expect(got.length).toBe(300);
    expect(got).toBe('😀'.repeat(150));
  });

  it('keeps the newest 120 lines', () => {
    let lines: string[] = [];
    for (let i = 1; i <= 130; i++) {
      const msg = JSON.stringify({ type: 'transcript', speaker: 'interviewer', text: 'line ' + i });
      lines = frameUpdate(msg, { ...state, transcriptLines: lines })!.transcriptLines!;
    }
    expect(lines.length).toBe(120);
    expect(lines[0]).toBe('🎙  line 11');
    expect(lines[119]).toBe('🎙  line 130');
  });
});

describe('captureFailureStatus', () => {
  it.each([
    [new Error('capture_request_timeout'), '⚠ Capture request timed out. Sidecar may be stuck; restart the app.'],
    [new Error('capture busy'), '⚠ Capture busy. Please wait a moment and try again.'],
    [new Error('capture_no_text'), '⚠ Capture completed, but no readable text was detected.'],
    [new Error('capture failed: boom\n'), '⚠ capture failed: boom\n'],
    [new TypeError('Failed to fetch'), '⚠ Failed to fetch'],
    [new Error(''), '⚠ Capture request failed. Is the sidecar running?'],
    [undefined, '⚠ Capture request failed. Is the sidecar running?'],
  ])('%s', (err, status) => expect(captureFailureStatus(err)).toBe(status));
});

describe('the direction of a text from its letters', () => {
  it.each([
    ['Redis هو مخزن بيانات في الذاكرة يُستخدم للتخزين المؤقت.', 'rtl'],
    ['🎙  Redis هو الخيار الأول عندك؟', 'rtl'],
    ['כן, Redis מתאים כאן', 'rtl'],
    ['كاش is what I would put in front of the database.', 'ltr'],
    ['I would start with Redis.', 'ltr'],
    ['ab אב', 'ltr'],
    ['אב ab', 'rtl'],
    ['١٢٣ — 45 ✓', null],
    ['', null],
  ])('%j → %s', (text, dir) => expect(textDirection(text)).toBe(dir));

  it('gives a line without letters the direction of the whole text', () => {
    expect(directedLines('Done.\n1) ٢\nمرحبا بكم جميعا\n')).toEqual({
      dir: 'rtl',
      lines: [
        { text: 'Done.\n', dir: 'ltr' },
        { text: '1) ٢\n', dir: 'rtl' },
        { text: 'مرحبا بكم جميعا\n', dir: 'rtl' },
      ],
    });
  });
});
