// The dialog through which the user's own OpenAI key reaches the shell. The key lives only in
// this state while the page lives: it is never stored and goes nowhere but to the shell.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../shell';

const KEY_PREFIX = 'sk-';

export function useOpenAIKeyDialog() {
  const [keyDialogOpen, setKeyDialogOpen] = useState(false);
  const [keyInput, setKeyInput] = useState('');
  const [keySaving, setKeySaving] = useState(false);
  const [keyError, setKeyError] = useState<string | null>(null);
  const [openings, setOpenings] = useState(0);

  useEffect(
    () =>
      listen('open-update-key', () => {
        setKeyInput('');
        setKeyError(null);
        setKeyDialogOpen(true);
        setOpenings((n) => n + 1);
      }),
    [],
  );

  const saveOpenAIKey = async (e: Event) => {
    e.preventDefault();
    const key = keyInput.trim();
    if (!key.startsWith(KEY_PREFIX)) {
      setKeyError(`Invalid key format. OpenAI keys start with '${KEY_PREFIX}'`);
      return;
    }
    setKeySaving(true);
    setKeyError(null);
    try {
      await invoke('save_openai_key', { key });
      await invoke('recheck_sidecar');
      setKeyDialogOpen(false);
    } catch (err) {
      setKeyError(errorText(err));
    } finally {
      setKeySaving(false);
    }
  };

  const dialog = keyDialogOpen && (
    <OpenAIKeyDialog
      opening={openings}
      keyInput={keyInput}
      keySaving={keySaving}
      keyError={keyError}
      onInput={(v) => {
        setKeyInput(v);
        setKeyError(null);
      }}
      onCancel={() => setKeyDialogOpen(false)}
      onSubmit={saveOpenAIKey}
    />
  );
  return { dialog };
}

interface Props {
  opening: number;
  keyInput: string;
  keySaving: boolean;
  keyError: string | null;
  onInput: (value: string) => void;
  onCancel: () => void;
  onSubmit: (e: Event) => void;
}

export function OpenAIKeyDialog({ opening, keyInput, keySaving, keyError, onInput, onCancel, onSubmit }: Props) {
  const field = useRef<HTMLInputElement>(null);
  // Every opening, a repeated one included, puts the keyboard focus in the field.
  useEffect(() => field.current?.focus(), [opening]);
  return (
    <div class="dialog-overlay">
      <div class="dialog-modal key-modal">
        <h2>Update OpenAI Key</h2>
        <p class="dialog-subtitle">Enter a new OpenAI API key. The previous key will be replaced.</p>
        <form class="dialog-form" onSubmit={onSubmit}>
          <input
            ref={field}
            type="password"
            autocomplete="off"
            required
            placeholder={KEY_PREFIX + '...'}
            value={keyInput}
            onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
          />
          {keyError !== null && <p class="dialog-error">{keyError}</p>}
          <div class="dialog-actions">
            <button type="button" class="dialog-btn dialog-btn-secondary" disabled={keySaving} onClick={onCancel}>
              Cancel
            </button>
            <button type="submit" class="dialog-btn" disabled={keySaving || keyInput.trim() === ''}>
              {keySaving ? 'Saving…' : 'Save'}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
