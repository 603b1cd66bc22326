import { useEffect, useMemo, useRef, useState } from 'react';
import { AppTopBar } from '../../components/AppTopBar';
import { NodeRow } from '../../components/NodeRow';
import { PageState } from '../../components/PageState';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import type { NodeRecord } from '../../nodes/buildNodeList';
import type { NodeLatencyById } from '../../vpn/useNodeLatencyMap';
import { useLatestCallback } from '../useLatestCallback';
import { filterNodes } from './filterNodes';
import './NodesScreen.css';

export type NodesScreenProps = {
  nodes: readonly NodeRecord[];
  selectedNodeId: string | null;
  nodeLatencyById: NodeLatencyById;
  isLatencyTesting: boolean;
  isLatencyTestDisabled: boolean;
  latencyStatusMessage: string | null;
  onSelectNode: (node: NodeRecord) => void;
  onTestLatency: () => void;
  onBack: () => void;
};

export function NodesScreen({
  nodes,
  selectedNodeId,
  nodeLatencyById,
  isLatencyTesting,
  isLatencyTestDisabled,
  latencyStatusMessage,
  onSelectNode,
  onTestLatency,
  onBack,
}: NodesScreenProps) {
  const { t } = useI18n();
  const [search, setSearch] = useState('');
  const [isSearchShown, setIsSearchShown] = useState(false);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const activeRowRef = useRef<HTMLButtonElement | null>(null);
  const broughtIntoViewRef = useRef(false);
  const selectNode = useLatestCallback(onSelectNode);

  const shown = useMemo(() => filterNodes(nodes, search), [nodes, search]);
  const handlers = useMemo(() => new Map(shown.map((node) => [node.id, () => selectNode(node)])), [shown, selectNode]);

  useEffect(() => {
    if (isSearchShown) searchRef.current?.focus();
  }, [isSearchShown]);

  // Once per visit: later changes of the list must not move it under the user.
  useEffect(() => {
    if (broughtIntoViewRef.current) return;
    const row = activeRowRef.current;
    if (!row) return;
    broughtIntoViewRef.current = true;
    row.scrollIntoView({ block: 'center', inline: 'nearest' });
    row.focus({ preventScroll: true });
  }, [selectedNodeId, shown]);

  const toggleSearch = () => {
    if (isSearchShown) setSearch('');
    setIsSearchShown(!isSearchShown);
  };

  const testClasses = ['app-topbar-action', 'nodes-test-button'];
  if (isLatencyTesting) testClasses.push('nodes-test-button--testing');
  if (isLatencyTestDisabled) testClasses.push('nodes-test-button--disabled');

  const hasSearch = search.trim() !== '';

  return (
    <main className="app-screen nodes-screen" aria-label={t('nodes.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          className="nodes-header"
          title={t('nodes.title')}
          backLabel={t('nodes.back.aria')}
          onBack={onBack}
          right={
            <>
              <button
                type="button"
                className="app-topbar-action nodes-search-toggle"
                aria-label={t(isSearchShown ? 'nodes.search.hide' : 'nodes.search.show')}
                aria-pressed={isSearchShown}
                onClick={toggleSearch}
              >
                <Icon name="magnifying-glass" className="app-topbar-icon" />
              </button>
              <button
                type="button"
                className={testClasses.join(' ')}
                aria-label={t(isLatencyTesting ? 'nodes.test.runningAria' : 'nodes.test.aria')}
                aria-busy={isLatencyTesting}
                disabled={isLatencyTesting || isLatencyTestDisabled}
                onClick={onTestLatency}
              >
                {isLatencyTesting ? (
                  <Icon name="spinner" className="app-topbar-icon nodes-test-spinner" />
                ) : (
                  <Icon name="gauge" className="app-topbar-icon" />
                )}
              </button>
            </>
          }
        />
        <div className="app-screen__body nodes-body">
          {isSearchShown && (
            <input
              ref={searchRef}
              type="search"
              className="nodes-search-input"
              aria-label={t('nodes.search.aria')}
              placeholder={t('nodes.search.placeholder')}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
          )}
          {latencyStatusMessage !== null && latencyStatusMessage !== '' && (
            <p className="nodes-test-status" role="status" aria-live="polite">
              {latencyStatusMessage}
            </p>
          )}
          <div className="nodes-list" role="list" aria-label={t('nodes.list.aria')}>
            {shown.length === 0 ? (
              <PageState
                className="page-state page-state--compact"
                icon={<Icon name={hasSearch ? 'magnifying-glass' : 'circle-info'} className="page-state-icon" />}
                title={t(hasSearch ? 'nodes.empty.search.title' : 'nodes.empty.default.title')}
                hint={t(hasSearch ? 'nodes.empty.search.hint' : 'nodes.empty.default.hint')}
              />
            ) : (
              shown.map((node) => {
                const active = node.id === selectedNodeId;
                return (
                  <div key={node.id} role="listitem" className="nodes-list-item">
                    <NodeRow
                      node={node}
                      latencyEntry={nodeLatencyById[node.id]}
                      ariaLabel={t('nodes.select.aria', { name: node.name })}
                      isActive={active}
                      className="nodes-row"
                      onClick={handlers.get(node.id)}
                      buttonRef={active ? activeRowRef : undefined}
                    />
                  </div>
                );
              })
            )}
          </div>
        </div>
      </div>
    </main>
  );
}
