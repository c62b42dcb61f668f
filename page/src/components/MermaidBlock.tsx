import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { DIAGRAM_MIN_SCALE } from '../config';
import { diagramContent, diagramId, renderDiagram } from '../diagrams';

// The picture's natural width: the width of its view box.
function naturalWidth(svg: string): number | null {
  const m = /<svg\b[^>]*?\sviewBox="\s*[-\d.e]+[\s,]+[-\d.e]+[\s,]+([\d.e]+)/i.exec(svg);
  const w = m ? Number(m[1]) : NaN;
  return Number.isFinite(w) && w > 0 ? w : null;
}

export function MermaidBlock({ code }: { code: string }) {
  const [svgMarkup, setSvgMarkup] = useState<string | null>(null);
  const [renderError, setRenderError] = useState<string | null>(null);
  const lastSent = useRef('');
  const svgRef = useRef<string | null>(null);
  svgRef.current = svgMarkup;
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef<{ box: HTMLDivElement; svg: string } | null>(null);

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

  // The picture goes into its box once per markup and box, as nodes (see diagramContent).
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || svgMarkup === null) return;
    if (shown.current?.box === el && shown.current.svg === svgMarkup) return;
    el.replaceChildren(diagramContent(svgMarkup));
    shown.current = { box: el, svg: svgMarkup };
  });

  if (renderError !== null) {
    return (
      <details class="mermaid-fallback">
        <summary class="mermaid-fallback-summary">Diagram</summary>
        <pre class="mermaid-fallback-code" dir="ltr">{code}</pre>
      </details>
    );
  }
  if (svgMarkup !== null) {
    const natural = naturalWidth(svgMarkup);
    const style = natural === null ? undefined : { '--diagram-min-width': `${Math.round(natural * DIAGRAM_MIN_SCALE)}px` };
    return <div class="mermaid-diagram" style={style} ref={box} />;
  }
  return <div class="mermaid-loading" />;
}
