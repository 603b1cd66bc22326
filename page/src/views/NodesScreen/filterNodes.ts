import { findCountryCodes } from '../../flags/countrySearch';
import type { NodeRecord } from '../../nodes/buildNodeList';

// The nodes that match the search by name and tag, by country code or by country name, in the
// order given.
export function filterNodes(nodes: readonly NodeRecord[], search: string): readonly NodeRecord[] {
  const query = search.trim().toLowerCase();
  if (query === '') return nodes;
  const upper = query.toUpperCase();
  const codesByName = new Set(findCountryCodes(query).map((code) => code.toUpperCase()));
  return nodes.filter((node) => {
    if (`${node.name} ${node.tag}`.toLowerCase().includes(query)) return true;
    const code = typeof node.countryCode === 'string' ? node.countryCode.toUpperCase() : '';
    return code !== '' && (code.includes(upper) || codesByName.has(code));
  });
}
