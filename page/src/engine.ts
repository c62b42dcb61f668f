// The page's HTTP client of the engine. Requests carry no credentials and no extra headers.
import { CAPTURE_TIMEOUT_MS, SIDECAR_HTTP_BASE } from './config';

const url = (route: string) => SIDECAR_HTTP_BASE + route;
const ignore = () => {};

export function postReset(): void {
  fetch(url('/reset'), { method: 'POST' }).catch(ignore);
}

export function postLanguage(lang: string): void {
  fetch(url('/language?lang=' + encodeURIComponent(lang)), { method: 'POST' }).catch(ignore);
}

export function postResponseLanguage(lang: string): void {
  fetch(url('/response-language?lang=' + encodeURIComponent(lang)), { method: 'POST' }).catch(ignore);
}

// Whether the engine still holds résumé chunks; null when it cannot tell (unreachable, not JSON).
export async function resumeStored(): Promise<boolean | null> {
  try {
    const res = await fetch(url('/rag/status'));
    const body = await res.json();
    return typeof body?.resume === 'number' ? body.resume > 0 : false;
  } catch {
    return null;
  }
}

export async function ingestResume(text: string): Promise<void> {
  const res = await fetch(url('/ingest?source=resume'), { method: 'POST', body: text });
  if (res.status < 200 || res.status > 299) throw new Error('ingest failed (' + res.status + ')');
}

export interface CaptureResult {
  ocr: string;
  suggestion: string;
}

const TIMEOUT = 'capture_request_timeout';
const BUSY = 'capture busy';
const NO_TEXT = 'capture_no_text';

async function requestCapture(): Promise<CaptureResult> {
  const res = await fetch(url('/capture'), { method: 'POST' });
  if (res.status < 200 || res.status > 299) {
    if (res.status === 409) throw new Error(BUSY);
    if (res.status === 422) throw new Error(NO_TEXT);
    const body = await res.text().catch(() => '');
    throw new Error(body || 'capture request failed (' + res.status + ')');
  }
  let parsed: unknown = null;
  try {
    parsed = await res.json();
  } catch {
    parsed = null;
  }
  const field = (k: string) => {
    const v = (parsed as Record<string, unknown> | null)?.[k];
    return typeof v === 'string' ? v : '';
  };
  return { ocr: field('ocr'), suggestion: field('suggestion') };
}

// The capture races a timer; neither the request nor the timer is cancelled by the other.
export function captureWithTimeout(timeoutMs = CAPTURE_TIMEOUT_MS): Promise<CaptureResult> {
  const timer = new Promise<never>((_, reject) => setTimeout(() => reject(new Error(TIMEOUT)), timeoutMs));
  return Promise.race([requestCapture(), timer]);
}

export function captureFailureStatus(err: unknown): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  switch (message) {
    case TIMEOUT:
      return '⚠ Capture request timed out. Sidecar may be stuck; restart the app.';
    case BUSY:
      return '⚠ Capture busy. Please wait a moment and try again.';
    case NO_TEXT:
      return '⚠ Capture completed, but no readable text was detected.';
    case '':
      return '⚠ Capture request failed. Is the sidecar running?';
    default:
      return '⚠ ' + message;
  }
}
