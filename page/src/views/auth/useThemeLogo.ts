import { useEffect, useState } from 'react';
import { WORDMARK } from '../../assets/wordmark';
import { getResolvedTheme } from '../../settings/theme';

// The wordmark of the theme in force, swapped whenever the root's theme changes.
export function useThemeLogo(): string {
  const [theme, setTheme] = useState(getResolvedTheme);
  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(getResolvedTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    setTheme(getResolvedTheme());
    return () => observer.disconnect();
  }, []);
  return WORDMARK[theme];
}
