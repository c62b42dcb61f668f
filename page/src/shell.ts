/**
 * The page's client of the desktop shell.
 *
 * The shell injects one object, `window.__PARLAVOX__`, before any page script runs:
 *
 *   interface ParlavoxBridge {
 *     // Runs a shell command with a JSON object of named arguments. Resolves with the command's
 *     // JSON answer (null for commands without a result); rejects with the command's error text,
 *     // either as a string or as an Error whose message is that text.
 *     invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
 *     // Calls handler with the JSON payload of every later emit of `event` by the shell.
 *     // Returns a function that removes this handler.
 *     listen(event: string, handler: (payload: unknown) => void): () => void;
 *     // The page's own window.
 *     window: {
 *       minimize(): Promise<void>;
 *       // Starts a move of the window by the mouse; called on a primary-button press.
 *       startDragging(): Promise<void>;
 *       // Calls handler(true) when the window gains the keyboard focus, handler(false) when it
 *       // loses it. Returns a function that removes this handler.
 *       onFocusChanged(handler: (focused: boolean) => void): () => void;
 *     };
 *   }
 *
 * In a plain browser there is no bridge: every call rejects and every listener is inert, so a
 * page served by the development server works without a shell.
 */

export interface ParlavoxBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  window: {
    minimize(): Promise<void>;
    startDragging(): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): () => void;
  };
}

declare global {
  interface Window {
    __PARLAVOX__?: ParlavoxBridge;
  }
}

export const NO_SHELL = 'shell bridge unavailable';

// Looked up on every call so a bridge injected after this module loaded is still found.
function bridge(): ParlavoxBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PARLAVOX__;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(NO_SHELL));
  try {
    return Promise.resolve(b.invoke(cmd, args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  try {
    return b.listen(event, handler);
  } catch {
    return () => {};
  }
}

export const currentWindow = {
  minimize(): Promise<void> {
    const b = bridge();
    if (!b) return Promise.reject(new Error(NO_SHELL));
    try {
      return Promise.resolve(b.window.minimize());
    } catch (err) {
      return Promise.reject(err);
    }
  },
  onFocusChanged(handler: (focused: boolean) => void): () => void {
    const b = bridge();
    if (!b) return () => {};
    try {
      return b.window.onFocusChanged(handler);
    } catch {
      return () => {};
    }
  },
};

// The attribute that marks a window drag handle. Only a press on the marked element itself
// moves the window; its children (text, controls) keep their own behaviour.
export const DRAG_REGION_ATTR = 'data-drag-region';

export function installDragRegions(doc: Document): () => void {
  const onDown = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (e.button !== 0 || !target?.hasAttribute?.(DRAG_REGION_ATTR)) return;
    const b = bridge();
    if (!b) return;
    e.preventDefault();
    Promise.resolve()
      .then(() => b.window.startDragging())
      .catch(() => {});
  };
  doc.addEventListener('mousedown', onDown);
  return () => doc.removeEventListener('mousedown', onDown);
}

// The text of a failed call: an error's message, else the value itself.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'object' && err !== null && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
