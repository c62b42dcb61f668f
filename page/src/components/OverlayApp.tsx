import { useEffect, useRef, useState } from 'preact/hooks';
import {
  CODING_LANGUAGES,
  COLLAPSED_HEIGHT,
  EXPANDED_HEIGHT,
  RECONNECT_DELAY_MS,
  RESPONSE_LANGUAGES,
  SIDECAR_WS_URL,
} from '../config';
import {
  captureFailureStatus,
  captureWithTimeout,
  ingestResume,
  postLanguage,
  postReset,
  postResponseLanguage,
  resumeStored,
} from '../engine';
import { cutScreenText, frameUpdate, type FrameTarget } from '../frames';
import { opacityPercent, stepOpacity } from '../opacity';
import { shortResumeName } from '../resume';
import { invoke, listen } from '../shell';
import { useAudioSetup } from './AudioSetup';
import { DirectedText } from './DirectedText';
import { Dropdown } from './Dropdown';
import { useOpenAIKeyDialog } from './OpenAIKeyDialog';
import { SuggestionBody } from './SuggestionBody';

const CAPTURE_COOLDOWN_MS = 1500;
const RESUME_STATE_MS = 3000;
const RESUME_KEY = 'resumeName';

type ResumeState = 'idle' | 'loading' | 'ok' | 'error';

function storedResumeName(): string | null {
  try {
    return localStorage.getItem(RESUME_KEY);
  } catch {
    return null;
  }
}

export function OverlayApp() {
  const [transcriptLines, setTranscriptLines] = useState<string[]>([]);
  const [suggestionText, setSuggestionText] = useState('');
  const [screenText, setScreenText] = useState('');
  const [statusText, setStatusText] = useState('Connecting…');
  const [opacity, setOpacity] = useState(0.88);
  const [clickThrough, setClickThrough] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [codingLanguage, setCodingLanguage] = useState('Python');
  const [responseLanguage, setResponseLanguage] = useState('English');
  const [resumeState, setResumeState] = useState<ResumeState>('idle');
  const [resumeName, setResumeName] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(false);

  const socketRef = useRef<WebSocket | null>(null);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const transcriptEnd = useRef<HTMLDivElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  // Handlers registered once at mount read the current state through these.
  const live = useRef({ transcriptLines, suggestionText, screenText, statusText, capturing, collapsed });
  live.current = { transcriptLines, suggestionText, screenText, statusText, capturing, collapsed };

  const clearView = () => {
    setSuggestionText('');
    setTranscriptLines([]);
    setScreenText('');
  };

  const applyFrame = (update: Partial<FrameTarget>) => {
    if (update.transcriptLines) setTranscriptLines(update.transcriptLines);
    if (update.suggestionText !== undefined) setSuggestionText(update.suggestionText);
    if (update.screenText !== undefined) setScreenText(update.screenText);
    if (update.statusText !== undefined) setStatusText(update.statusText);
  };

  const handleSocketFrame = (msg: MessageEvent) => {
    // Lines accumulate across frames that arrive before a render, so read the newest list.
    const update = frameUpdate(msg.data, live.current);
    if (!update) return;
    if (update.transcriptLines) live.current.transcriptLines = update.transcriptLines;
    applyFrame(update);
  };

  const connectSidecarSocket = () => {
    const open = socketRef.current;
    if (open && open.readyState === WebSocket.OPEN) return;
    const ws = new WebSocket(SIDECAR_WS_URL);
    socketRef.current = ws;
    ws.onopen = () => {
      setStatusText('● Live');
      live.current.transcriptLines = [];
      clearView();
      postReset();
    };
    ws.onmessage = handleSocketFrame;
    ws.onclose = () => {
      setStatusText('⚠ Reconnecting…');
      reconnectTimer.current = setTimeout(connectSidecarSocket, RECONNECT_DELAY_MS);
    };
    ws.onerror = () => ws.close();
  };

  const captureScreen = async () => {
    if (live.current.capturing) return;
    live.current.capturing = true;
    setCapturing(true);
    setStatusText('📸 Capturing screen…');
    try {
      const { ocr, suggestion } = await captureWithTimeout();
      if (ocr !== '') setScreenText(cutScreenText(ocr));
      if (suggestion !== '') {
        setSuggestionText(suggestion);
        setStatusText('● Live');
      } else {
        setStatusText('⚠ Capture completed, but no suggestion was generated.');
      }
    } catch (err) {
      setStatusText(captureFailureStatus(err));
    }
    setTimeout(() => {
      live.current.capturing = false;
      setCapturing(false);
    }, CAPTURE_COOLDOWN_MS);
  };

  const restoreResumeName = async () => {
    const stored = storedResumeName();
    if (stored === null) return;
    const held = await resumeStored();
    if (held === false) {
      try {
        localStorage.removeItem(RESUME_KEY);
      } catch {
        // Storage refused: nothing to remove.
      }
      return;
    }
    setResumeName(stored);
  };

  const uploadResume = async (files: FileList | null) => {
    const file = files?.[0];
    if (!file) return;
    if (fileInput.current) fileInput.current.value = '';
    setResumeState('loading');
    try {
      const text = await file.text();
      if (text.trim() === '') throw new Error('empty resume');
      await ingestResume(text);
      setResumeName(file.name);
      try {
        localStorage.setItem(RESUME_KEY, file.name);
      } catch {
        // The name only outlives a reload when storage allows it.
      }
      setResumeState('ok');
    } catch {
      setResumeState('error');
    }
    setTimeout(() => setResumeState('idle'), RESUME_STATE_MS);
  };

  const startNewSession = () => {
    live.current.transcriptLines = [];
    clearView();
    postReset();
  };

  const pickResponseLanguage = (lang: string) => {
    setResponseLanguage(lang);
    postResponseLanguage(lang);
  };

  const pickCodingLanguage = (lang: string) => {
    setCodingLanguage(lang);
    postLanguage(lang);
  };

  const toggleClickThrough = () => {
    invoke('toggle_click_through', { enabled: !clickThrough }).catch(() => {});
  };

  const toggleCollapsed = () => {
    const next = !live.current.collapsed;
    live.current.collapsed = next;
    setCollapsed(next);
    invoke('set_window_height', { height: next ? COLLAPSED_HEIGHT : EXPANDED_HEIGHT }).catch(() => {});
  };

  useEffect(() => {
    connectSidecarSocket();
    return () => {
      if (reconnectTimer.current) clearTimeout(reconnectTimer.current);
      const ws = socketRef.current;
      if (ws) {
        ws.onclose = null;
        ws.close();
      }
    };
  }, []);

  useEffect(() => {
    restoreResumeName();
  }, []);

  useEffect(() => {
    transcriptEnd.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [transcriptLines]);

  const audioSetup = useAudioSetup();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      if (e.key === '[') {
        e.preventDefault();
        setOpacity((o) => stepOpacity(o, -0.1));
      } else if (e.key === ']') {
        e.preventDefault();
        setOpacity((o) => stepOpacity(o, 0.1));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(
    () =>
      listen('click-through-changed', (payload) => {
        if (typeof payload === 'boolean') setClickThrough(payload);
      }),
    [],
  );

  const keyDialog = useOpenAIKeyDialog();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      if (e.shiftKey && e.key.toLowerCase() === 'c') {
        e.preventDefault();
        captureScreen();
      } else if (!e.shiftKey && e.key === 'e') {
        e.preventDefault();
        toggleCollapsed();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const resumeClass =
    resumeState === 'ok'
      ? ' resume-ok'
      : resumeState === 'error'
        ? ' resume-err'
        : resumeName !== null
          ? ' resume-loaded'
          : '';
  const resumeLabel =
    resumeState === 'loading'
      ? 'Loading…'
      : resumeState === 'error'
        ? 'Error'
        : resumeName !== null
          ? shortResumeName(resumeName)
          : 'Resume';
  const resumeTitle =
    resumeName !== null
      ? 'Resume: ' + resumeName + ' — click to replace (.txt or .md)'
      : 'Load resume/CV for AI context (.txt or .md)';
  const percent = opacityPercent(opacity);

  return (
    <div class={collapsed ? 'shell collapsed' : 'shell'} style={{ opacity: String(opacity) }}>
      {keyDialog.dialog}
      {audioSetup.banners}
      {audioSetup.dialogs}
      <div class="status-bar" data-drag-region>
        <span class={statusText.startsWith('●') ? 'dot-live' : 'dot-warn'} title={statusText}>
          {statusText}
        </span>
        <div class="controls">
          <Dropdown
            value={responseLanguage}
            options={RESPONSE_LANGUAGES}
            onChange={pickResponseLanguage}
            title="Response language"
          />
          <Dropdown
            value={codingLanguage}
            options={CODING_LANGUAGES}
            onChange={pickCodingLanguage}
            title="Preferred coding language"
          />
          <input
            ref={fileInput}
            type="file"
            accept=".txt,.md"
            style={{ display: 'none' }}
            onChange={(e) => uploadResume((e.currentTarget as HTMLInputElement).files)}
          />
          <button
            type="button"
            class="btn-icon"
            title="New session — clear transcript & suggestion"
            onClick={startNewSession}
          >
            New Session
          </button>
          <button
            type="button"
            class={'btn-icon resume-btn' + resumeClass}
            title={resumeTitle}
            disabled={resumeState === 'loading'}
            onClick={() => fileInput.current?.click()}
          >
            {resumeLabel}
          </button>
          <button
            type="button"
            class={capturing ? 'btn-icon active' : 'btn-icon'}
            title="Capture screen now (⌘⇧C)"
            disabled={capturing}
            onClick={captureScreen}
          >
            {capturing ? 'Capturing…' : 'Capture'}
          </button>
          <button
            type="button"
            class={clickThrough ? 'btn-icon active' : 'btn-icon'}
            title="Toggle click-through (⌘\)"
            onClick={toggleClickThrough}
          >
            {clickThrough ? 'Click-through: On' : 'Click-through: Off'}
          </button>
          <span class="opacity-label">{percent + '%'}</span>
          <input
            type="range"
            class="opacity-slider"
            min="20"
            max="100"
            step="1"
            value={percent}
            onInput={(e) => setOpacity(Number((e.currentTarget as HTMLInputElement).value) / 100)}
          />
          <button
            type="button"
            class="btn-icon collapse-btn"
            title={collapsed ? 'Expand window (⌘E)' : 'Collapse window (⌘E)'}
            onClick={toggleCollapsed}
          >
            {collapsed ? '▲' : '▼'}
          </button>
        </div>
      </div>

      <section class="panel suggestion-panel">
        <div class="panel-label">💡 Suggestion</div>
        <div class="suggestion-scroll">
          <SuggestionBody text={suggestionText} codingLanguage={codingLanguage} />
        </div>
      </section>

      <section class="panel transcript-panel">
        <div class="panel-label">📝 Transcript</div>
        <div class="transcript-scroll">
          {transcriptLines.map((line, i) => (
            <DirectedText key={i} as="p" class="transcript-line" text={line} />
          ))}
          <div ref={transcriptEnd} />
        </div>
      </section>

      {screenText !== '' && (
        <details class="panel ocr-panel">
          <summary class="panel-label">🖥 Screen Context</summary>
          <DirectedText as="pre" class="ocr-text" text={screenText} />
        </details>
      )}
    </div>
  );
}
