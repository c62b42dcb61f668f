export function shortResumeName(name: string): string {
  const dot = name.lastIndexOf('.');
  const stem = dot < 0 ? name : name.slice(0, dot);
  const ext = dot < 0 ? '' : name.slice(dot);
  const short = stem.length > 4 ? stem.slice(0, 4) + '…' : stem;
  return short + ext + ' ✓';
}
