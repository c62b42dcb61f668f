import { useEffect, useRef, useState } from 'preact/hooks';
import { diagramId, renderDiagram } from '../diagrams';

export function MermaidBlock({ code }: { code: string }) {
  const [svgMarkup, setSvgMarkup] = useState<string | null>(null);
  const [renderError, setRenderError] = useState<string | null>(null);
  const lastSent = useRef('');
  const svgRef = useRef<string | null>(null);
  svgRef.current = svgMarkup;

  useEffect(() => {
    if (code === lastSent.current && svgRef.current !== null) return;
    lastSent.current = code;
    let current = true;
    renderDiagram(diagramId(), code).then(
      (svg) => {
        if (!current) return;
        setSvgMarkup(svg);
        setRenderError(null);
      },
      (err: unknown) => {
        if (!current) return;
        setSvgMarkup(null);
        const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
        setRenderError(message || 'Diagram render failed');
      },
    );
    return () => {
      current = false;
    };
  }, [code]);

  if (renderError !== null) {
    return (
      <details class="mermaid-fallback">
        <summary class="mermaid-fallback-summary">Diagram</summary>
        <pre class="mermaid-fallback-code">{code}</pre>
      </details>
    );
  }
  if (svgMarkup !== null) {
    return <div class="mermaid-diagram" dangerouslySetInnerHTML={{ __html: svgMarkup }} />;
  }
  return <div class="mermaid-loading" />;
}
