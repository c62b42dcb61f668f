import { useEffect, useRef, useState } from 'preact/hooks';

interface Props {
  value: string;
  options: readonly string[];
  onChange: (value: string) => void;
  title: string;
}

export function Dropdown({ value, options, onChange, title }: Props) {
  const [listOpen, setListOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  // The outside-click listener exists only while the list is open.
  useEffect(() => {
    if (!listOpen) return;
    const onDocClick = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setListOpen(false);
    };
    document.addEventListener('click', onDocClick);
    return () => document.removeEventListener('click', onDocClick);
  }, [listOpen]);

  return (
    <div class="dropdown" title={title} ref={root}>
      <button type="button" class="dropdown-btn" onClick={() => setListOpen((o) => !o)}>
        {value} <span class="dropdown-arrow">{listOpen ? '▴' : '▾'}</span>
      </button>
      {listOpen && (
        <div class="dropdown-list">
          {options.map((opt) => (
            <div
              key={opt}
              class={opt === value ? 'dropdown-item selected' : 'dropdown-item'}
              onClick={() => {
                setListOpen(false);
                onChange(opt);
              }}
            >
              {opt}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
