import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { grammarId, grammarLoaded, highlightTokens, loadGrammar } from '../highlight';

const COPIED_MS = 2000;

export function CodeBlock({ lang, content }: { lang: string; content: string }) {
  const [copied, setCopied] = useState(false);
  const id = grammarId(lang);
  const [ready, setReady] = useState(() => id !== null && grammarLoaded(id));
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (id === null) return;
    if (grammarLoaded(id)) {
      setReady(true);
      return;
    }
    let live = true;
    setReady(false);
    loadGrammar(id).then(
      () => live && setReady(true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [id]);

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  const tokens = useMemo(() => (id !== null && ready ? highlightTokens(content, id) : null), [content, id, ready]);

  const copy = () => {
    navigator.clipboard.writeText(content).then(
      () => {
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };

  const langClass = 'language-' + (id ?? 'text');
  return (
    <div class="code-block-wrap">
      <button type="button" class="code-copy-btn" onClick={copy}>
        {copied ? 'Copied!' : 'Copy'}
      </button>
      <pre class={langClass} dir="ltr" style={{ margin: '0', borderRadius: '6px', fontSize: '12px' }}>
        <code class={langClass}>{tokens ?? content}</code>
      </pre>
    </div>
  );
}
