import { render } from 'preact';
import { OverlayApp } from './components/OverlayApp';
import { installDragRegions } from './shell';
import './style.css';

installDragRegions(document);
render(<OverlayApp />, document.getElementById('root')!);
