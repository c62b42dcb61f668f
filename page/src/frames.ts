import { MAX_SCREEN_TEXT, MAX_TRANSCRIPT_LINES } from './config';

export interface FrameTarget {
  transcriptLines: string[];
  suggestionText: string;
  screenText: string;
  statusText: string;
}

export function transcriptLine(speaker: unknown, text: unknown): string {
  return (speaker === 'interviewer' ? '🎙' : '🗣') + '  ' + String(text ?? '');
}

export function appendLine(lines: string[], line: string): string[] {
  const next = [...lines, line];
  return next.length > MAX_TRANSCRIPT_LINES ? next.slice(next.length - MAX_TRANSCRIPT_LINES) : next;
}

// String length and slice count UTF-16 code units, as the cut should.
export function cutScreenText(text: string): string {
  return text.slice(0, MAX_SCREEN_TEXT);
}

// What one socket message changes, or null when the message is to be dropped.
export function frameUpdate(data: unknown, state: FrameTarget): Partial<FrameTarget> | null {
  let frame: unknown;
  try {
    frame = JSON.parse(String(data));
  } catch {
    return null;
  }
  if (typeof frame !== 'object' || frame === null) return null;
  const { type, speaker, text } = frame as Record<string, unknown>;
  const str = typeof text === 'string' ? text : String(text ?? '');
  switch (type) {
    case 'transcript':
      return { transcriptLines: appendLine(state.transcriptLines, transcriptLine(speaker, str)) };
    case 'suggestion':
      return { suggestionText: str };
    case 'ocr':
      return { screenText: cutScreenText(str) };
    case 'status':
      return { statusText: str };
    default:
      return null;
  }
}
